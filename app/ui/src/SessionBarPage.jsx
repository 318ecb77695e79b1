import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from './bridge.js';
import { translate as t } from './i18n.js';
import { usePulse } from './pulse.js';
import { useLanguage } from './useLanguage.js';

/** The small always-on-top bar shown during a session. */
export function SessionBarPage() {
  useLanguage();
  const [name, setName] = useState('');
  const [control, setControl] = useState(true);
  const dot = usePulse();

  useEffect(() => {
    let alive = true;
    // An event is never older than an answer that arrives after it: that answer may have been
    // made before control ended.
    let heard = false;
    const stop = listen('remote-session', (p) => {
      if (p && p.active) {
        heard = true;
        setName(String(p.name ?? ''));
        setControl(!!p.control);
      }
    });
    invoke('session_info').then(
      (info) => {
        if (!alive || heard || info == null) return;
        setName(String(info.name ?? ''));
        setControl(!!info.control);
      },
      () => {},
    );
    return () => {
      alive = false;
      stop();
    };
  }, []);

  // The name keeps its place at the start and is cut only where it is longer than a whole
  // line; the sentence around it flows onto a second line rather than push it out of view.
  let parts = null;
  let text = t('Remote session');
  if (name !== '') {
    const key = control ? '{name} is controlling this computer' : '{name} is viewing this computer';
    const template = t(key);
    text = t(key, { name });
    const at = template.indexOf('{name}');
    if (at >= 0) parts = [template.slice(0, at), template.slice(at + '{name}'.length)];
  }

  return (
    <div class="bar" role="status">
      <span class="dot" ref={dot} />
      <span class={parts ? 'txt split' : 'txt'} title={text}>
        {parts ? (
          <>
            {parts[0]}
            <span class="who">{name}</span>
            {parts[1]}
          </>
        ) : (
          text
        )}
      </span>
      <button type="button" onClick={() => invoke('session_end').catch(() => {})}>
        {t('End session')}
      </button>
    </div>
  );
}
