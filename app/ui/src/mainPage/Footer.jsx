import { LANGUAGES, currentLanguage, setLanguage, translate as t } from '../i18n.js';

const MAKER = 'Nivra Labs';

/** Version, maker, licences, and the language list. */
export function Footer({ version, onLicences }) {
  return (
    <footer class="footer">
      <span>
        {'Nivra Remote '}
        {version}
        {' · '}
        {MAKER}
        {' · '}
        <button type="button" class="link small" onClick={onLicences}>
          {t('Licences')}
        </button>
      </span>
      <select
        class="lang"
        aria-label={t('Language')}
        value={currentLanguage()}
        onChange={(e) => setLanguage(e.currentTarget.value)}
      >
        {LANGUAGES.map((l) => (
          <option key={l.code} value={l.code}>
            {l.name}
          </option>
        ))}
      </select>
    </footer>
  );
}
