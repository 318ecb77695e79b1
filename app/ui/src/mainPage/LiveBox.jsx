import { translate as t } from '../i18n.js';
import { usePulse } from '../pulse.js';

const CONTROL_ENDED = 'This desktop does not let them use the keyboard and mouse.';

/** Who is connected and how (and why no longer with control), the pulsing dot and "End session". */
export function LiveBox({ session, onEnd }) {
  const dot = usePulse();
  return (
    <section class="live" role="status">
      <span class="dot" ref={dot} />
      <div class="grow">
        <p>
          {t(session.control ? '{name} is controlling this computer' : '{name} is viewing this computer', {
            name: session.name,
          })}
        </p>
        {session.controlEnded && <p class="sub">{t(CONTROL_ENDED)}</p>}
        <p class="sub">{t('You can end the session at any time.')}</p>
      </div>
      <button type="button" class="end" onClick={onEnd}>
        {t('End session')}
      </button>
    </section>
  );
}
