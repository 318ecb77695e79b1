import { translate as t } from '../i18n.js';
import { usePulse } from '../pulse.js';

/** Who is connected and how, with the pulsing dot and "End session". */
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
        <p class="sub">{t('You can end the session at any time.')}</p>
      </div>
      <button type="button" class="end" onClick={onEnd}>
        {t('End session')}
      </button>
    </section>
  );
}
