import { translate as t } from '../i18n.js';

/** The permissions a session needs, while one of them is missing; nothing otherwise. */
export function PermissionsBox({ hostInfo, screenAsked, onAllow, onRelaunch }) {
  if (!hostInfo || (hostInfo.screen_allowed && hostInfo.input_allowed)) return null;
  return (
    <section class="perms">
      <h2>{t('Allow on this computer')}</h2>
      <div class="perm">
        <span class={hostInfo.screen_allowed ? 'yes' : 'no'}>{hostInfo.screen_allowed ? '✓' : '!'}</span>
        <div class="grow">
          <div>{t('Screen Recording')}</div>
          <div class="desc">{t('Needed so they can see the screen.')}</div>
        </div>
        {!hostInfo.screen_allowed &&
          (screenAsked ? (
            <button type="button" onClick={onRelaunch}>
              {t('Restart Nivra Remote')}
            </button>
          ) : (
            <button type="button" class="go" onClick={() => onAllow('screen')}>
              {t('Allow')}
            </button>
          ))}
      </div>
      <div class="perm">
        <span class={hostInfo.input_allowed ? 'yes' : 'no'}>{hostInfo.input_allowed ? '✓' : '–'}</span>
        <div class="grow">
          <div>{t('Accessibility')}</div>
          <div class="desc">{t('Only if they should use the keyboard and mouse.')}</div>
        </div>
      </div>
      {screenAsked && !hostInfo.screen_allowed && (
        <p class="hint">
          {t('Sign in to a desktop session on Xorg (pick it on the login screen), then restart Nivra Remote.')}
        </p>
      )}
    </section>
  );
}
