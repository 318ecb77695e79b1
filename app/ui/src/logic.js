// Rules of the page's state that do not depend on rendering.

export const REQUEST_LIFETIME_MS = 110_000;
export const REQUEST_SWEEP_MS = 111_000;
export const HOST_RETRY_MS = 5_000;
export const UPDATE_CHECK_MS = 21_600_000;
export const COPIED_MS = 1_500;
export const MAX_MESSAGES = 200;
export const MAX_FILES = 30;
export const MAX_LINE = 4_000;

/** The waiting requests younger than the request lifetime at `now`. */
export function liveRequests(requests, now) {
  return requests.filter((r) => now - r.at < REQUEST_LIFETIME_MS);
}

/** The key under which one file transfer is kept: the same key means the same row. */
export function fileKey(p) {
  if (p.dir === 'out') return `out-${p.id}`;
  const tail = p.path ? p.path : p.error ? p.error : '';
  return `in-${p.name}-${tail}`;
}

/** The file rows after one "remote-file" payload: replaced under its key, moved to the end. */
export function withFile(files, payload) {
  const key = fileKey(payload);
  const next = files.filter((f) => f.key !== key);
  next.push({ ...payload, key });
  return next.slice(-MAX_FILES);
}

export function withMessage(messages, line) {
  return [...messages, line].slice(-MAX_MESSAGES);
}

/** How a file row ends: ["bad"|"reveal"|"ok"|"pct", percentage]. */
export function fileStatus(f) {
  if (f.error) return ['bad'];
  if (f.dir === 'in') return ['reveal'];
  if (f.done) return ['ok'];
  const size = Number(f.size) || 0;
  return ['pct', size === 0 ? 100 : Math.round((100 * (Number(f.sent) || 0)) / size)];
}

/**
 * The note after a session ended, as [key, values] for `translate`; null when no session
 * was shown. The reason goes in as it came, untranslated.
 */
export function endNote(payload) {
  if (payload.here) return ['You ended the session.'];
  const reason = payload.reason == null ? '' : String(payload.reason);
  if (reason === '' || reason === 'the session ended') return ['They ended the session.'];
  return ['The session ended: {reason}', { reason }];
}

/** The banner's download line as [key, values]. */
export function progressLine(progress) {
  const { done, total } = progress;
  if (typeof total === 'number' && total !== 0 && Number.isFinite(total)) {
    return ['Downloading the update… {p}%', { p: Math.round((100 * (Number(done) || 0)) / total) }];
  }
  return ['Downloading the update…'];
}

export function withoutWhiteSpace(text) {
  return String(text).replace(/\s/g, '');
}
