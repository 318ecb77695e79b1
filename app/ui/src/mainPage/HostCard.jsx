import { translate as t } from '../i18n.js';

/** The ID and the session code to give to the helper, or what hosting waits for. */
export function HostCard({ hostInfo, errorLine, copied, inSession, busy, onCopy, onNewCode }) {
  if (!hostInfo) {
    return (
      <section class="card">
        <p class="wait">{t(errorLine || 'Connecting to the Nivra server…')}</p>
      </section>
    );
  }
  return (
    <section class="card">
      <CopyField
        label={t('Your ID')}
        value={hostInfo.id}
        copied={copied === 'id'}
        onCopy={() => onCopy('id', hostInfo.id)}
      />
      <CopyField
        label={t('Session code')}
        value={hostInfo.code}
        copied={copied === 'code'}
        onCopy={() => onCopy('code', hostInfo.code)}
      />
      <p class="hint">
        {t(
          'Give these to the person helping you. They connect from Nivra Gate and can see or control this computer only after you accept.',
        )}
      </p>
      <div class="row">
        <span class="ready">
          <span class="ok" />
          {inSession ? t('In a session') : t('Ready for a connection')}
        </span>
        <button type="button" class="link" disabled={busy || inSession} onClick={onNewCode}>
          {t('New code')}
        </button>
      </div>
    </section>
  );
}

function CopyField({ label, value, copied, onCopy }) {
  return (
    <div class="field">
      <span class="label">{label}</span>
      <button type="button" class="value" title={t('Copy')} onClick={onCopy}>
        {value}
      </button>
      {copied && <span class="copied">{t('Copied')}</span>}
    </div>
  );
}
