import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorMessage, invoke, listen } from './bridge.js';
import { translate as t } from './i18n.js';
import { FileList } from './FileList.jsx';
import { MAX_LINE, withFile, withMessage } from './logic.js';
import { useLanguage } from './useLanguage.js';

/** Chat lines and file transfers of one session. Made afresh for every session. */
export function TalkPanel() {
  useLanguage();
  const [messages, setMessages] = useState([]);
  const [files, setFiles] = useState([]);
  const [typedLine, setTypedLine] = useState('');
  const [errorLine, setErrorLine] = useState('');
  const log = useRef(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const stopChat = listen('remote-chat', (p) => {
      setMessages((list) => withMessage(list, { from: 'them', text: String(p?.text ?? '') }));
    });
    const stopFile = listen('remote-file', (p) => {
      if (p && typeof p === 'object') setFiles((list) => withFile(list, p));
    });
    return () => {
      mounted.current = false;
      stopChat();
      stopFile();
    };
  }, []);

  // Keep the newest line in view. The log holds at most 200 lines, so once full the count
  // stays the same while the lines change; follow the last line too.
  const last = messages.length > 0 ? messages[messages.length - 1] : null;
  useLayoutEffect(() => {
    if (log.current) log.current.scrollTop = log.current.scrollHeight;
  }, [messages.length, last]);

  async function send(e) {
    e.preventDefault();
    const line = typedLine.trim();
    if (line === '') return;
    try {
      await invoke('session_chat', { text: line });
    } catch (err) {
      if (mounted.current) setErrorLine(errorMessage(err));
      return;
    }
    if (!mounted.current) return;
    setMessages((list) => withMessage(list, { from: 'me', text: line }));
    setTypedLine('');
    setErrorLine('');
  }

  async function sendFiles() {
    try {
      await invoke('session_send_files');
      if (mounted.current) setErrorLine('');
    } catch (err) {
      if (mounted.current) setErrorLine(errorMessage(err));
    }
  }

  return (
    <section class="talk">
      <div class="log" ref={log} role="log" aria-live="polite">
        {messages.length === 0 ? (
          <p class="none">{t('Messages with the person helping you appear here.')}</p>
        ) : (
          messages.map((m, i) => (
            <div key={i} class={m.from === 'me' ? 'line me' : 'line'}>
              <span>{m.text}</span>
            </div>
          ))
        )}
      </div>

      <FileList files={files} />

      <form class="form" onSubmit={send}>
        <input
          type="text"
          maxLength={MAX_LINE}
          placeholder={t('Write a message…')}
          aria-label={t('Message')}
          value={typedLine}
          onInput={(e) => setTypedLine(e.currentTarget.value)}
        />
        <button type="submit" disabled={typedLine.trim() === ''}>
          {t('Send')}
        </button>
      </form>
      <button type="button" class="files" onClick={sendFiles}>
        {t('Send files…')}
      </button>
      {errorLine && <p class="err">{t(errorLine)}</p>}
    </section>
  );
}
