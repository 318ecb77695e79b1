import { translate as t } from '../i18n.js';
import { progressLine } from '../logic.js';

/** A newer release on offer, or the download of the one being installed. */
export function UpdateBox({ update, progress, inSession, onInstall }) {
  return (
    <section class="update">
      {progress ? (
        <span>{t(...progressLine(progress))}</span>
      ) : (
        <>
          <span class="grow">{t('Version {v} is available.', { v: update.version })}</span>
          <button type="button" class="go" disabled={inSession} onClick={onInstall}>
            {t('Install and restart')}
          </button>
        </>
      )}
    </section>
  );
}
