import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from './bridge.js';
import { translate as t } from './i18n.js';
import { useLanguage } from './useLanguage.js';

/** The small always-on-top bar shown during a session. */
export function SessionBarPage() {
  useLanguage();
  const [name, setName] = useState('');
  const [control, setControl] = useState(true);

  useEffect(() => {
    let alive = true;
    const stop = listen('remote-session', (p) => {
      if (p && p.active) {
        setName(String(p.name ?? ''));
        setControl(!!p.control);
      }
    });
    invoke('session_info').then(
      (info) => {
        if (!alive || info == null) return;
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

  let text = t('Remote session');
  if (name !== '') {
    text = t(control ? '{name} is controlling this computer' : '{name} is viewing this computer', { name });
  }

  return (
    <div class="bar" role="status">
      <span class="dot" />
      <span class="txt" title={text}>
        {text}
      </span>
      <button type="button" onClick={() => invoke('session_end').catch(() => {})}>
        {t('End session')}
      </button>
    </div>
  );
}
