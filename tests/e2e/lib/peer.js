// The viewer's side of the WebRTC connection, inside the browser page: a peer connection
// with one data channel and a receive-only video transceiver. It offers, waits for ICE
// gathering to complete (no trickle), takes the host's answer, and reports what arrives.

// Runs in the page.
function pageSetup(options) {
  const events = [];
  const pc = new RTCPeerConnection({ iceServers: options.iceServers });
  // options.channel false: a viewer that opens no data channel.
  const dc = options.channel === false ? null : pc.createDataChannel(options.label, { ordered: true });
  let keyWorker = null;
  if (options.video !== 'none') {
    const tr = pc.addTransceiver('video', { direction: 'recvonly' });
    if (options.keyFrames) {
      // Set before any frame arrives: a transform set on a running receiver gets no frames.
      const url = URL.createObjectURL(new Blob([options.keyFrames], { type: 'text/javascript' }));
      keyWorker = new Worker(url);
      tr.receiver.transform = new RTCRtpScriptTransform(keyWorker, {});
    }
    const wanted = options.video === 'vp8' ? ['video/VP8'] : null;
    if (wanted) {
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
        wanted.includes(c.mimeType));
      tr.setCodecPreferences(codecs);
    }
  }
  const toBase64 = (buf) => {
    let s = '';
    const bytes = new Uint8Array(buf);
    for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  };
  // While counting, binary messages are only counted; once `target` bytes have come, the
  // count is reported (for throughput runs).
  const count = { on: false, bytes: 0, messages: 0, target: 0, since: 0 };
  if (dc) {
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => window.nivraEvent({ type: 'open', label: dc.label });
    dc.onclose = () => window.nivraEvent({ type: 'closed' });
    dc.onmessage = (e) => {
      if (count.on && typeof e.data !== 'string') {
        if (count.messages === 0) count.since = performance.now();
        count.bytes += e.data.byteLength;
        count.messages += 1;
        if (count.bytes >= count.target) {
          count.on = false;
          window.nivraEvent({ type: 'counted', bytes: count.bytes, messages: count.messages,
            ms: performance.now() - count.since });
        }
        return;
      }
      if (typeof e.data === 'string') window.nivraEvent({ type: 'message', text: e.data });
      else window.nivraEvent({ type: 'message', binary: toBase64(e.data) });
    };
  }
  pc.onconnectionstatechange = () =>
    window.nivraEvent({ type: 'state', state: pc.connectionState });
  // A muted video element on the page, fed with the received video track; not yet playing.
  const videoElement = () => {
    const receiver = pc.getReceivers().find((r) => r.track && r.track.kind === 'video');
    if (!receiver) throw new Error('no video track');
    const v = document.createElement('video');
    v.muted = true;
    v.autoplay = true;
    v.playsInline = true;
    v.srcObject = new MediaStream([receiver.track]);
    document.body.appendChild(v);
    return v;
  };
  window.nivraPeer = { pc, dc, events, count, keyWorker, videoElement };
}

function pageCount(target) {
  const { count } = window.nivraPeer;
  Object.assign(count, { on: true, bytes: 0, messages: 0, target, since: 0 });
}

async function pageOffer(limitMs) {
  const { pc } = window.nivraPeer;
  const done = new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  });
  await pc.setLocalDescription(await pc.createOffer());
  await Promise.race([done, new Promise((r) => setTimeout(r, limitMs))]);
  return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
}

async function pageAnswer(answer) {
  const { pc } = window.nivraPeer;
  await pc.setRemoteDescription(answer);
  // The DTLS transport's state: "closed" once the host's close alert has come.
  const receiver = pc.getReceivers()[0];
  const transport = pc.sctp ? pc.sctp.transport : receiver && receiver.transport;
  if (transport) {
    transport.addEventListener('statechange', () =>
      window.nivraEvent({ type: 'dtls', state: transport.state }));
  }
}

function pageSend(msg) {
  const { dc } = window.nivraPeer;
  if (msg.text !== undefined) {
    dc.send(msg.text);
  } else {
    const s = atob(msg.binary);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    dc.send(bytes);
  }
}

async function pageStats() {
  const { pc } = window.nivraPeer;
  const out = { framesDecoded: 0, bytesReceived: 0, frameWidth: 0, frameHeight: 0, codec: '', payloadType: -1,
                connectionState: pc.connectionState };
  const report = await pc.getStats();
  let codecId = null;
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.framesDecoded = s.framesDecoded || 0;
      out.bytesReceived = s.bytesReceived || 0;
      out.frameWidth = s.frameWidth || 0;
      out.frameHeight = s.frameHeight || 0;
      codecId = s.codecId;
    }
  });
  if (codecId && report.get(codecId)) {
    out.codec = report.get(codecId).mimeType;
    out.payloadType = report.get(codecId).payloadType;
  }
  const remote = pc.currentRemoteDescription;
  out.remoteMsid = remote ? (remote.sdp.match(/^a=msid:.*$/m) || [''])[0] : '';
  return out;
}

// Sends `count` text messages ("label 0" ...) and closes the channel at once, in the same
// turn of the page's event loop (a viewer that says goodbye and leaves). With a label, on one
// more data channel of that label as soon as it opens; without one, on the open data channel.
// Resolves when the channel has closed on this side.
function pageBurstClose({ label, count }) {
  const { pc } = window.nivraPeer;
  const dc = label ? pc.createDataChannel(label, { ordered: true }) : window.nivraPeer.dc;
  const name = label || dc.label;
  const burst = () => {
    for (let i = 0; i < count; i++) dc.send(`${name} ${i}`);
    dc.close();
  };
  return new Promise((resolve, reject) => {
    dc.addEventListener('close', () => resolve());
    dc.addEventListener('error', (e) =>
      reject(new Error(`channel ${name}: ${e.error ? e.error.message : 'error'}`)));
    if (dc.readyState === 'open') burst();
    else dc.addEventListener('open', burst);
  });
}

// Plays the received video in a video element and reports every change of the pixel at
// (x, y) between dark and bright, with the wall-clock time (ms since 1970) of the frame's
// callback.
async function pageWatchPixel({ x, y }) {
  const v = window.nivraPeer.videoElement();
  await v.play().catch(() => {});
  const c = document.createElement('canvas');
  c.width = 1;
  c.height = 1;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  let last = null;
  const onFrame = () => {
    const at = performance.timeOrigin + performance.now();
    ctx.drawImage(v, x, y, 1, 1, 0, 0, 1, 1);
    const p = ctx.getImageData(0, 0, 1, 1).data;
    const bright = p[0] + p[1] + p[2] > 384;
    if (last !== null && bright !== last) window.nivraEvent({ type: 'pixel', bright, at });
    last = bright;
    v.requestVideoFrameCallback(onFrame);
  };
  v.requestVideoFrameCallback(onFrame);
}

// Reports {"type":"first-frame","at":ms since 1970} when the first picture of the video track
// is shown; may be set up before the answer, while no frames come yet.
async function pageWatchFirstFrame() {
  const v = window.nivraPeer.videoElement();
  // Not awaited: playing starts only with the first frame.
  v.play().catch(() => {});
  v.requestVideoFrameCallback(() => {
    window.nivraEvent({ type: 'first-frame', at: performance.timeOrigin + performance.now() });
  });
}

// A receiver transform on the video track (set up with `keyFrames`) that passes every encoded
// frame on and can ask the sender for a key frame (an RTCP PLI). `pageRequestKeyFrame`
// resolves with the milliseconds from the request to the next key frame that arrives, or null
// when none came in `limitMs`.
const KEY_FRAME_WORKER = `
let transformer = null;
let asked = null;
onrtctransform = (e) => {
  transformer = e.transformer;
  const pass = new TransformStream({
    transform(frame, out) {
      if (frame.type === 'key' && asked !== null) {
        postMessage({ type: 'key', ms: performance.now() - asked });
        asked = null;
      }
      out.enqueue(frame);
    },
  });
  transformer.readable.pipeThrough(pass).pipeTo(transformer.writable);
};
onmessage = async () => {
  asked = performance.now();
  try {
    await transformer.sendKeyFrameRequest();
  } catch (err) {
    postMessage({ type: 'error', message: String(err && err.message ? err.message : err) });
  }
};
`;

function pageRequestKeyFrame(limitMs) {
  const worker = window.nivraPeer.keyWorker;
  if (!worker) throw new Error('the viewer was started without --key-frames=yes');
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { worker.onmessage = null; resolve(null); }, limitMs);
    worker.onmessage = (e) => {
      clearTimeout(timer);
      worker.onmessage = null;
      if (e.data.type === 'key') resolve(e.data.ms);
      else reject(new Error(e.data.message));
    };
    worker.postMessage('request');
  });
}

// Opens one more data channel `label`; its open and its close are reported with its label.
function pageOpenChannel(label) {
  const dc = window.nivraPeer.pc.createDataChannel(label, { ordered: true });
  dc.onopen = () => window.nivraEvent({ type: 'open', label });
  dc.onclose = () => window.nivraEvent({ type: 'closed', label });
  window.nivraPeer.more = { ...window.nivraPeer.more, [label]: dc };
}

// Closes the channel opened with `label`, or the first channel when there is none.
function pageCloseChannel(label) {
  const dc = label ? (window.nivraPeer.more || {})[label] : window.nivraPeer.dc;
  if (!dc) throw new Error(`no channel ${label}`);
  dc.close();
}

function pageCloseConnection() {
  window.nivraPeer.pc.close();
}

function pageClose() {
  const { pc, dc } = window.nivraPeer;
  if (dc) dc.close();
  pc.close();
}

// The browser peer, driven from Node. `onEvent` receives the page's events (open, closed,
// message, state).
export class BrowserPeer {
  constructor(page) {
    this.page = page;
  }

  // `keyFrames`: the received video passes a transform through which requestKeyFrame asks
  // the sender for key frames.
  static async create(page, { video = 'h264', iceServers = [], label = 'control', channel = true,
    keyFrames = false, onEvent }) {
    await page.exposeFunction('nivraEvent', (e) => onEvent(e));
    await page.evaluate(pageSetup, { video, iceServers, label, channel,
      keyFrames: keyFrames ? KEY_FRAME_WORKER : '' });
    return new BrowserPeer(page);
  }

  offer(limitMs = 10000) {
    return this.page.evaluate(pageOffer, limitMs);
  }

  acceptAnswer(answer) {
    return this.page.evaluate(pageAnswer, answer);
  }

  send(msg) {
    return this.page.evaluate(pageSend, msg);
  }

  stats() {
    return this.page.evaluate(pageStats);
  }

  // Counts binary messages until `bytes` have come, then reports the count.
  count(bytes) {
    return this.page.evaluate(pageCount, bytes);
  }

  watchPixel(x, y) {
    return this.page.evaluate(pageWatchPixel, { x, y });
  }

  watchFirstFrame() {
    return this.page.evaluate(pageWatchFirstFrame);
  }

  // Milliseconds from a key-frame request (PLI) to the key frame's arrival; null: none came.
  requestKeyFrame(limitMs) {
    return this.page.evaluate(pageRequestKeyFrame, limitMs);
  }

  openChannel(label) {
    return this.page.evaluate(pageOpenChannel, label);
  }

  // Closes the further channel `label`, or the first one when `label` is empty.
  closeChannel(label = '') {
    return this.page.evaluate(pageCloseChannel, label);
  }

  // Sends `count` messages and closes at once: on a further channel `label`, or on the open
  // channel when `label` is empty.
  burstClose(label, count) {
    return this.page.evaluate(pageBurstClose, { label, count });
  }

  close() {
    return this.page.evaluate(pageClose);
  }

  // Closes the peer connection without closing the data channel first.
  closeConnection() {
    return this.page.evaluate(pageCloseConnection);
  }

  // Closes the page that holds the connection, as a person closing the viewer's tab.
  closePage() {
    return this.page.close({ runBeforeUnload: false });
  }

  // Crashes the page's renderer: the connection goes without a word.
  async crash() {
    const cdp = await this.page.context().newCDPSession(this.page);
    cdp.send('Page.crash').catch(() => {});
  }
}
