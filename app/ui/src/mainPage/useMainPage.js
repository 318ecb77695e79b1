// The main window's conversation with the window shell: it listens to the shell's events,
// starts hosting (and retries), checks for updates, and offers the commands the views call.
// Everything it learns goes through the reducer in state.js.
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { appVersion, errorMessage, invoke, listen } from '../bridge.js';
import { COPIED_MS, HOST_RETRY_MS, REQUEST_SWEEP_MS, UPDATE_CHECK_MS, endNote, withoutWhiteSpace } from '../logic.js';
import { writeClipboard } from './clipboard.js';
import { initialState, reducer } from './state.js';

export function useMainPage() {
  const [state, dispatch] = useReducer(reducer, initialState);
  // The handlers below outlive the render that made them: they read the state from here.
  const current = useRef(state);
  current.current = state;
  const mounted = useRef(true);
  const timers = useRef(new Set());
  const copiedTimer = useRef(0);

  /** Runs `fn` after `ms` unless the page has gone by then. */
  function later(fn, ms) {
    const id = setTimeout(() => {
      timers.current.delete(id);
      if (mounted.current) fn();
    }, ms);
    timers.current.add(id);
    return id;
  }

  function failed(e) {
    if (mounted.current) dispatch({ type: 'failed', text: errorMessage(e) });
  }

  function startHosting() {
    invoke('host_start').then(
      (info) => {
        if (!mounted.current) return;
        dispatch({ type: 'hosting-started', info });
      },
      (e) => {
        if (!mounted.current) return;
        failed(e);
        later(() => {
          if (current.current.hostInfo === null) startHosting();
        }, HOST_RETRY_MS);
      },
    );
  }

  function refreshPermissions() {
    if (!current.current.hostInfo) return;
    invoke('permissions').then(
      (p) => {
        if (!mounted.current || !p) return;
        dispatch({ type: 'permissions-read', screen: p.screen, input: p.input });
      },
      () => {},
    );
  }

  function checkUpdate() {
    invoke('update_check').then(
      (found) => {
        if (mounted.current) dispatch({ type: 'update-found', update: found ?? null });
      },
      () => {},
    );
  }

  useEffect(() => {
    mounted.current = true;
    const stops = [];
    stops.push(
      listen('remote-request', (p) => {
        const at = Date.now();
        dispatch({ type: 'request-arrived', id: p.request_id, name: p.name ?? '', at });
        later(() => dispatch({ type: 'requests-swept', now: Date.now() }), REQUEST_SWEEP_MS);
      }),
    );
    stops.push(
      listen('remote-session', (p) => {
        if (p.active) {
          // Without control and with a reason: the desktop stopped taking their input.
          const control = !!p.control;
          const controlEnded = !control && p.reason != null && String(p.reason) !== '';
          dispatch({ type: 'session-started', name: p.name ?? '', control, controlEnded });
          return;
        }
        dispatch({ type: 'session-ended', note: endNote(p) });
      }),
    );
    stops.push(listen('update-progress', (p) => dispatch({ type: 'install-progress', progress: p })));
    appVersion().then(
      (v) => {
        if (mounted.current) dispatch({ type: 'version', version: String(v) });
      },
      () => {},
    );
    startHosting();
    checkUpdate();
    const updateTimer = setInterval(checkUpdate, UPDATE_CHECK_MS);
    window.addEventListener('focus', refreshPermissions);
    const pending = timers.current;
    return () => {
      mounted.current = false;
      for (const stop of stops) stop();
      clearInterval(updateTimer);
      for (const id of pending) clearTimeout(id);
      pending.clear();
      window.removeEventListener('focus', refreshPermissions);
    };
    // Once per mount: the handlers read the current state through `current`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  /** "Allow" beside a missing permission: the system's question, else its settings. */
  async function allow(kind) {
    if (kind === 'screen') dispatch({ type: 'screen-asked' });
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

  /** The person's answer to a connection request: 'decline', 'view' or 'control'. */
  async function decide(request, decision) {
    dispatch({ type: 'request-answered', id: request.request_id });
    try {
      const h = current.current.hostInfo;
      if (decision === 'control' && h && !h.input_allowed) {
        try {
          await invoke('request_permission', { kind: 'input' });
        } catch {
          // Control is allowed whatever the person chose in the system's question.
        }
      }
      try {
        await invoke('answer', { requestId: request.request_id, decision });
        if (mounted.current) dispatch({ type: 'error-cleared' });
      } catch (e) {
        failed(e);
      }
    } finally {
      if (mounted.current) dispatch({ type: 'busy', busy: false });
    }
  }

  async function renewCode() {
    dispatch({ type: 'busy', busy: true });
    try {
      const info = await invoke('host_new_code');
      if (mounted.current) dispatch({ type: 'code-renewed', info });
    } catch (e) {
      failed(e);
    } finally {
      if (mounted.current) dispatch({ type: 'busy', busy: false });
    }
  }

  /** Copies the ID or the code, its digits alone, and shows "Copied" beside it for a moment. */
  async function copy(which, text) {
    try {
      await writeClipboard(withoutWhiteSpace(text));
    } catch {
      return;
    }
    if (!mounted.current) return;
    dispatch({ type: 'copied', which });
    clearTimeout(copiedTimer.current);
    timers.current.delete(copiedTimer.current);
    copiedTimer.current = later(() => dispatch({ type: 'copied', which: '' }), COPIED_MS);
  }

  async function installUpdate() {
    dispatch({ type: 'install-progress', progress: { done: 0, total: 0 } });
    try {
      await invoke('update_install', { version: current.current.update.version });
    } catch (e) {
      if (!mounted.current) return;
      dispatch({ type: 'install-failed', text: errorMessage(e) });
    }
  }

  // Commands whose answer changes nothing on the page.
  const fireAndForget = (command) => () => invoke(command).catch(() => {});

  return {
    state,
    allow,
    decide,
    renewCode,
    copy,
    installUpdate,
    endSession: fireAndForget('session_end'),
    relaunch: fireAndForget('relaunch'),
    openLicences: fireAndForget('open_licenses'),
  };
}
