import { useEffect, useRef, useState } from 'preact/hooks';
import { appVersion, errorText, invoke, listen, startDrag } from './bridge.js';
import { LANGUAGES, currentLanguage, setLanguage, translate as t } from './i18n.js';
import {
  COPIED_MS,
  HOST_RETRY_MS,
  REQUEST_SWEEP_MS,
  UPDATE_CHECK_MS,
  endNote,
  liveRequests,
  progressLine,
  withoutWhiteSpace,
} from './logic.js';
import { Logo } from './Logo.jsx';
import { TalkPanel } from './TalkPanel.jsx';
import { useLanguage } from './useLanguage.js';

const MAKER = 'Nivra Labs';

async function writeClipboard(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error('copy refused');
}

function onStripMouseDown(e) {
  if (e.button !== 0) return;
  if (e.target instanceof Element && e.target.closest('button,a,input,select,textarea')) return;
  e.preventDefault();
  startDrag();
}

export function MainPage() {
  useLanguage();
  const [hostInfo, setHostInfo] = useState(null);
  const [errorLine, setErrorLine] = useState('');
  const [requests, setRequests] = useState([]);
  const [liveSession, setLiveSession] = useState(null);
  const [sessionSerial, setSessionSerial] = useState(0);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState('');
  const [version, setVersion] = useState('');
  const [update, setUpdate] = useState(null);
  const [progress, setProgress] = useState(null);
  const [screenAsked, setScreenAsked] = useState(false);

  const hostRef = useRef(null);
  hostRef.current = hostInfo;
  const liveRef = useRef(null);
  liveRef.current = liveSession;
  const mounted = useRef(true);
  const timers = useRef(new Set());

  function later(fn, ms) {
    const id = setTimeout(() => {
      timers.current.delete(id);
      if (mounted.current) fn();
    }, ms);
    timers.current.add(id);
    return id;
  }

  function prune() {
    setRequests((list) => {
      const kept = liveRequests(list, Date.now());
      return kept.length === list.length ? list : kept;
    });
  }

  function startHosting() {
    invoke('host_start').then(
      (info) => {
        if (!mounted.current) return;
        setHostInfo(info);
        setErrorLine('');
      },
      (e) => {
        if (!mounted.current) return;
        setErrorLine(errorText(e));
        later(() => {
          if (hostRef.current === null) startHosting();
        }, HOST_RETRY_MS);
      },
    );
  }

  function refreshPermissions() {
    if (!hostRef.current) return;
    invoke('permissions').then(
      (p) => {
        if (!mounted.current || !p) return;
        setHostInfo((h) => (h ? { ...h, screen_allowed: !!p.screen, input_allowed: !!p.input } : h));
      },
      () => {},
    );
  }

  function checkUpdate() {
    invoke('update_check').then(
      (found) => {
        if (mounted.current) setUpdate(found ?? null);
      },
      () => {},
    );
  }

  useEffect(() => {
    mounted.current = true;
    const stops = [];
    stops.push(
      listen('remote-request', (p) => {
        const now = Date.now();
        setRequests((list) => [
          ...liveRequests(list, now),
          { request_id: p.request_id, name: p.name ?? '', at: now },
        ]);
        later(prune, REQUEST_SWEEP_MS);
      }),
    );
    stops.push(
      listen('remote-session', (p) => {
        if (p.active) {
          setLiveSession({ name: p.name ?? '', control: !!p.control });
          setSessionSerial((n) => n + 1);
          setNote('');
          return;
        }
        if (!liveRef.current) return;
        const [key, values] = endNote(p);
        setNote(t(key, values));
        liveRef.current = null;
        setLiveSession(null);
      }),
    );
    stops.push(listen('update-progress', (p) => setProgress(p)));
    appVersion().then(
      (v) => {
        if (mounted.current) setVersion(String(v));
      },
      () => {},
    );
    startHosting();
    checkUpdate();
    const updateTimer = setInterval(checkUpdate, UPDATE_CHECK_MS);
    window.addEventListener('focus', refreshPermissions);
    return () => {
      mounted.current = false;
      for (const stop of stops) stop();
      clearInterval(updateTimer);
      for (const id of timers.current) clearTimeout(id);
      timers.current.clear();
      window.removeEventListener('focus', refreshPermissions);
    };
  }, []);

  async function allow(kind) {
    if (kind === 'screen') setScreenAsked(true);
    let granted = false;
    try {
      granted = (await invoke('request_permission', { kind })) === true;
    } catch {
      granted = false;
    }
    if (!granted) {
      try {
        await invoke('open_settings', { kind });
      } catch {
        // Nothing more to offer than the hint.
      }
    }
    refreshPermissions();
  }

  async function decide(request, decision) {
    setBusy(true);
    setRequests((list) => list.filter((r) => r.request_id !== request.request_id));
    try {
      const h = hostRef.current;
      if (decision === 'control' && h && !h.input_allowed) {
        try {
          await invoke('request_permission', { kind: 'input' });
        } catch {
          // Control is allowed whatever the person chose in the system's question.
        }
      }
      try {
        await invoke('answer', { requestId: request.request_id, decision });
        if (mounted.current) setErrorLine('');
      } catch (e) {
        if (mounted.current) setErrorLine(errorText(e));
      }
    } finally {
      if (mounted.current) setBusy(false);
    }
  }

  async function renewCode() {
    setBusy(true);
    try {
      const info = await invoke('host_new_code');
      if (mounted.current) setHostInfo(info);
    } catch (e) {
      if (mounted.current) setErrorLine(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  }

  const copiedTimer = useRef(0);
  async function copyText(which, text) {
    try {
      await writeClipboard(withoutWhiteSpace(text));
    } catch {
      return;
    }
    if (!mounted.current) return;
    setCopied(which);
    clearTimeout(copiedTimer.current);
    timers.current.delete(copiedTimer.current);
    copiedTimer.current = later(() => setCopied(''), COPIED_MS);
  }

  async function installUpdate() {
    setProgress({ done: 0, total: 0 });
    try {
      await invoke('update_install', { version: update.version });
    } catch (e) {
      if (!mounted.current) return;
      setErrorLine(errorText(e));
      setProgress(null);
    }
  }

  const request = requests.length > 0 ? requests[0] : null;
  const permsMissing = hostInfo && (!hostInfo.screen_allowed || !hostInfo.input_allowed);

  return (
    <>
      <div class="drag" onMouseDown={onStripMouseDown} />
      <main class="main" inert={request !== null}>
        <header class="header">
          <Logo size={44} />
          <div>
            <h1>Nivra Remote</h1>
            <p class="sub">{t('Let someone you trust help you on this computer.')}</p>
          </div>
        </header>

        {liveSession && (
          <>
            <section class="live" role="status">
              <span class="dot" />
              <div class="grow">
                <p>
                  {t(liveSession.control ? '{name} is controlling this computer' : '{name} is viewing this computer', {
                    name: liveSession.name,
                  })}
                </p>
                <p class="sub">{t('You can end the session at any time.')}</p>
              </div>
              <button type="button" class="end" onClick={() => invoke('session_end').catch(() => {})}>
                {t('End session')}
              </button>
            </section>
            <TalkPanel key={sessionSerial} />
          </>
        )}

        <section class="card">
          {!hostInfo ? (
            <p class="wait">{errorLine || t('Connecting to the Nivra server…')}</p>
          ) : (
            <>
              <div class="field">
                <span class="label">{t('Your ID')}</span>
                <button type="button" class="value" title={t('Copy')} onClick={() => copyText('id', hostInfo.id)}>
                  {hostInfo.id}
                </button>
                {copied === 'id' && <span class="copied">{t('Copied')}</span>}
              </div>
              <div class="field">
                <span class="label">{t('Session code')}</span>
                <button type="button" class="value" title={t('Copy')} onClick={() => copyText('code', hostInfo.code)}>
                  {hostInfo.code}
                </button>
                {copied === 'code' && <span class="copied">{t('Copied')}</span>}
              </div>
              <p class="hint">
                {t(
                  'Give these to the person helping you. They connect from Nivra Gate and can see or control this computer only after you accept.',
                )}
              </p>
              <div class="row">
                <span class="ready">
                  <span class="ok" />
                  {liveSession ? t('In a session') : t('Ready for a connection')}
                </span>
                <button type="button" class="link" disabled={busy || !!liveSession} onClick={renewCode}>
                  {t('New code')}
                </button>
              </div>
            </>
          )}
        </section>

        {permsMissing && (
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
                  <button type="button" onClick={() => invoke('relaunch').catch(() => {})}>
                    {t('Restart Nivra Remote')}
                  </button>
                ) : (
                  <button type="button" class="go" onClick={() => allow('screen')}>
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
        )}

        {hostInfo && errorLine && <p class="err">{errorLine}</p>}
        {note && <p class="note">{note}</p>}

        {update && (
          <section class="update">
            {progress ? (
              <span>{t(...progressLine(progress))}</span>
            ) : (
              <>
                <span class="grow">{t('Version {v} is available.', { v: update.version })}</span>
                <button type="button" class="go" disabled={!!liveSession} onClick={installUpdate}>
                  {t('Install and restart')}
                </button>
              </>
            )}
          </section>
        )}

        <footer class="footer">
          <span>
            {'Nivra Remote '}
            {version}
            {' · '}
            {MAKER}
            {' · '}
            <button type="button" class="link small" onClick={() => invoke('open_licenses').catch(() => {})}>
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
      </main>

      {request && <ConsentDialog request={request} hostInfo={hostInfo} busy={busy} decide={decide} />}
    </>
  );
}

function ConsentDialog({ request, hostInfo, busy, decide }) {
  const box = useRef(null);
  useEffect(() => {
    if (box.current && !box.current.contains(document.activeElement)) box.current.focus();
  }, [request.request_id]);
  const name = request.name ? request.name : t('Someone');
  return (
    <div class="scrim" role="presentation">
      <div class="consent" role="alertdialog" aria-modal="true" aria-label={t('Connection request')} tabIndex={-1} ref={box}>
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
