import { useEffect, useRef } from 'preact/hooks';
import { translate as t } from '../i18n.js';
import { Logo } from '../Logo.jsx';

/** A connection request: who asks, what is missing, and the three answers. */
export function ConsentDialog({ request, hostInfo, busy, decide }) {
  const box = useRef(null);
  useEffect(() => {
    if (box.current && !box.current.contains(document.activeElement)) box.current.focus();
  }, [request.request_id]);
  const name = request.name ? request.name : t('Someone');
  return (
    <div class="scrim" role="presentation">
      <div
        class="consent"
        role="alertdialog"
        aria-modal="true"
        aria-label={t('Connection request')}
        tabIndex={-1}
        ref={box}
      >
        <div class="top">
          <Logo size={34} />
          <div>
            <h2>{t('{name} wants to connect to this computer', { name })}</h2>
            <p>
              {t(
                "They entered this computer's ID and session code. Choose what they may do; you can end the session at any time.",
              )}
            </p>
          </div>
        </div>
        {hostInfo && !hostInfo.screen_allowed && (
          <p class="warn">
            {t('Nivra Remote may not record the screen yet, so they would see nothing. Allow Screen Recording first.')}
          </p>
        )}
        {hostInfo && !hostInfo.input_allowed && (
          <p class="small">
            {t(
              'To let them use the keyboard and mouse, your desktop may ask you to allow Nivra Remote in Accessibility the first time.',
            )}
          </p>
        )}
        <div class="acts">
          <button type="button" class="decline" disabled={busy} onClick={() => decide(request, 'decline')}>
            {t('Decline')}
          </button>
          <span class="grow" />
          <button type="button" disabled={busy} onClick={() => decide(request, 'view')}>
            {t('View only')}
          </button>
          <button type="button" class="go" disabled={busy} onClick={() => decide(request, 'control')}>
            {t('Allow control')}
          </button>
        </div>
      </div>
    </div>
  );
}
