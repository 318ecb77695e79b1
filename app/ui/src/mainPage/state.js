// What the main window knows, and every way it changes. The reducer is pure: the
// conversation with the window shell (useMainPage.js) turns answers and events into the
// actions below, and the views only read the state.
import { liveRequests } from '../logic.js';

export const initialState = {
  /** The answer of host_start or host_new_code ({ id, code, screen_allowed, input_allowed }), null before. */
  hostInfo: null,
  /**
   * The last failure text as the native side gave it, translated when shown (so it follows
   * the language); shown in the card until hosting starts, under it afterwards.
   */
  errorLine: '',
  /** Waiting connection requests, oldest first: { request_id, name, at }. */
  requests: [],
  /**
   * The running session ({ name, control, controlEnded }), null outside one; controlEnded
   * when the desktop stopped taking their keyboard and mouse during the session.
   */
  liveSession: null,
  /** Counts sessions, so that every session gets a fresh talk panel. */
  sessionSerial: 0,
  /** The sentence after a session ended as [key, values] for `translate`, null when none. */
  note: null,
  /** A decision or a new code is on its way: the buttons that start another wait. */
  busy: false,
  /** 'id' or 'code' while "Copied" shows beside it. */
  copied: '',
  version: '',
  /** The release that update_check offers ({ version, notes }), null when none. */
  update: null,
  /** The install's download progress ({ done, total }), null when no install runs. */
  progress: null,
  /** The person pressed "Allow" for screen recording: offer a restart instead. */
  screenAsked: false,
};

export function reducer(state, action) {
  switch (action.type) {
    case 'hosting-started':
      return { ...state, hostInfo: action.info, errorLine: '' };
    case 'code-renewed':
      return { ...state, hostInfo: action.info };
    case 'permissions-read': {
      const h = state.hostInfo;
      if (!h) return state;
      return { ...state, hostInfo: { ...h, screen_allowed: !!action.screen, input_allowed: !!action.input } };
    }
    case 'failed':
      return { ...state, errorLine: action.text };
    case 'error-cleared':
      return { ...state, errorLine: '' };
    case 'request-arrived':
      return {
        ...state,
        requests: [
          ...liveRequests(state.requests, action.at),
          { request_id: action.id, name: action.name, at: action.at },
        ],
      };
    case 'requests-swept': {
      const kept = liveRequests(state.requests, action.now);
      return kept.length === state.requests.length ? state : { ...state, requests: kept };
    }
    case 'request-answered':
      return { ...state, busy: true, requests: state.requests.filter((r) => r.request_id !== action.id) };
    case 'session-started':
      // News of the session already shown (control that ended) keeps its talk panel: a
      // session's end always comes before the next one begins.
      return {
        ...state,
        liveSession: { name: action.name, control: action.control, controlEnded: action.controlEnded },
        sessionSerial: state.liveSession ? state.sessionSerial : state.sessionSerial + 1,
        note: null,
      };
    case 'session-ended':
      // An end without a shown session leaves no note.
      return state.liveSession ? { ...state, liveSession: null, note: action.note } : state;
    case 'busy':
      return { ...state, busy: action.busy };
    case 'copied':
      return { ...state, copied: action.which };
    case 'version':
      return { ...state, version: action.version };
    case 'update-found':
      return { ...state, update: action.update };
    case 'install-progress':
      return { ...state, progress: action.progress };
    case 'install-failed':
      return { ...state, errorLine: action.text, progress: null };
    case 'screen-asked':
      return { ...state, screenAsked: true };
    default:
      throw new Error(`unknown action ${action.type}`);
  }
}
