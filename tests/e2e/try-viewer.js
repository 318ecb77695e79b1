// The browser viewer as a person uses it: a visible Chromium window that connects to a host
// through the local meeting point, shows its screen, and sends the pointer, the keys, chat
// lines and files; lines and files from the host appear beside the picture.
//
// Usage: node try-viewer.js --server=URL --id=ID --code=CODE [--name=NAME]
//        [--desktop=wayland|x11] (the desktop the window opens on; Chromium's own choice without)
import { launchBrowser } from './lib/browser.js';
import { MeetingPoint } from './lib/meeting-point.js';
import { BrowserPeer } from './lib/peer.js';

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Nivra viewer</title>
<style>
  body { margin: 0; font: 14px system-ui, sans-serif; display: flex; height: 100vh; background: #111; color: #eee; }
  #screen { flex: 1; display: flex; align-items: center; justify-content: center; outline: none; }
  video { max-width: 100%; max-height: 100%; background: #000; cursor: crosshair; }
  aside { width: 300px; display: flex; flex-direction: column; background: #1c1c1f; padding: 10px; gap: 8px; }
  #status { color: #9fd39f; } #log { flex: 1; overflow: auto; background: #111; padding: 6px; border-radius: 6px; }
  #log div { margin: 2px 0; } .me { color: #8cc8ff; } .them { color: #ffd68c; } .sys { color: #999; }
  input, button { font: inherit; }
</style></head><body>
<div id="screen" tabindex="0"><video id="video" autoplay muted playsinline></video></div>
<aside><div id="status">connecting…</div><div id="log"></div>
<form id="chat"><input id="line" placeholder="Chat line" style="width:70%"> <button>Send</button></form>
<input id="files" type="file" multiple><div class="sys">Click the picture, then type: keys go to the other computer.</div></aside>
</body></html>`;

// Runs in the page once the peer exists: the picture, input, chat and files.
function pageUi() {
  const { pc, dc } = window.nivraPeer;
  const video = document.getElementById('video');
  const screen = document.getElementById('screen');
  const log = (cls, text) => {
    const d = document.createElement('div');
    d.className = cls;
    d.textContent = text;
    document.getElementById('log').append(d);
    d.scrollIntoView();
  };
  window.nivraUi = { log, status: (t) => { document.getElementById('status').textContent = t; } };
  pc.addEventListener('track', (e) => { video.srcObject = new MediaStream([e.track]); });
  const send = (m) => { if (dc.readyState === 'open') dc.send(JSON.stringify(m)); };
  const mods = (e) => (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
  // Fractions of the picture itself, inside the letterbox of the element.
  const at = (e) => {
    const r = video.getBoundingClientRect();
    const vw = video.videoWidth || r.width, vh = video.videoHeight || r.height;
    const scale = Math.min(r.width / vw, r.height / vh);
    const w = vw * scale, h = vh * scale;
    return { x: (e.clientX - r.left - (r.width - w) / 2) / w, y: (e.clientY - r.top - (r.height - h) / 2) / h };
  };
  let last = 0;
  video.addEventListener('mousemove', (e) => {
    const now = performance.now();
    if (now - last < 16) return;
    last = now;
    send({ t: 'move', ...at(e), m: mods(e) });
  });
  video.addEventListener('mousedown', (e) => { screen.focus(); send({ t: 'down', ...at(e), b: e.button, n: e.detail || 1, m: mods(e) }); e.preventDefault(); });
  video.addEventListener('mouseup', (e) => send({ t: 'up', ...at(e), b: e.button, n: e.detail || 1, m: mods(e) }));
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => { send({ t: 'scroll', ...at(e), dx: e.deltaX, dy: e.deltaY }); e.preventDefault(); }, { passive: false });
  screen.addEventListener('keydown', (e) => { send({ t: 'key', code: e.code, down: true, m: mods(e) }); e.preventDefault(); });
  screen.addEventListener('keyup', (e) => { send({ t: 'key', code: e.code, down: false, m: mods(e) }); e.preventDefault(); });
  document.getElementById('chat').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = document.getElementById('line');
    if (!input.value.trim()) return;
    send({ t: 'chat', text: input.value });
    log('me', 'me: ' + input.value);
    input.value = '';
  });
  let nextId = 1;
  document.getElementById('files').addEventListener('change', async (e) => {
    for (const file of e.target.files) {
      const id = nextId++;
      send({ t: 'file', id, name: file.name, size: file.size });
      const bytes = new Uint8Array(await file.arrayBuffer());
      for (let off = 0; off < bytes.length; off += 16384) {
        while (dc.bufferedAmount > 1 << 20) await new Promise((r) => setTimeout(r, 20));
        let s = '';
        for (const b of bytes.subarray(off, off + 16384)) s += String.fromCharCode(b);
        send({ t: 'chunk', id, data: btoa(s) });
      }
      send({ t: 'filedone', id });
      log('sys', 'sent ' + file.name + ' (' + file.size + ' bytes)');
    }
    e.target.value = '';
  });
}

function arg(name, fallback) {
  const a = process.argv.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
}

async function main() {
  const server = arg('server');
  const id = (arg('id') || '').replace(/\s+/g, '');
  const code = (arg('code') || '').replace(/\s+/g, '');
  if (!server || !id || !code) throw new Error('usage: node try-viewer.js --server=URL --id=ID --code=CODE');
  const browser = await launchBrowser({ visible: true, desktop: arg('desktop') });
  const page = browser.page;
  await page.setContent(PAGE);
  const ui = (cls, text) => page.evaluate(([c, t]) => window.nivraUi && window.nivraUi.log(c, t), [cls, text]).catch(() => {});
  const status = (t) => page.evaluate((s) => window.nivraUi && window.nivraUi.status(s), t).catch(() => {});
  const incoming = new Map();
  const peer = await BrowserPeer.create(page, {
    video: 'h264',
    onEvent: (e) => {
      if (e.type === 'open') status('connected');
      if (e.type === 'closed') status('the session ended');
      if (e.type !== 'message') return;
      const text = e.text ?? Buffer.from(e.binary, 'base64').toString('utf8');
      let m;
      try { m = JSON.parse(text); } catch { return; }
      if (m.t === 'chat') ui('them', 'them: ' + m.text);
      else if (m.t === 'bye') { ui('sys', 'bye: ' + m.reason); status('ended: ' + m.reason); }
      else if (m.t === 'mode') {
        ui('sys', m.control ? 'you may control this computer'
          : 'view only' + (m.reason ? ': ' + m.reason : ''));
      }
      else if (m.t === 'file') incoming.set(m.id, { name: m.name, size: m.size });
      else if (m.t === 'filedone' && incoming.has(m.id)) ui('sys', 'received ' + incoming.get(m.id).name);
      else if (m.t === 'filesaved') ui('sys', 'they saved ' + m.name);
    },
  });
  await page.evaluate(pageUi);
  const mp = await MeetingPoint.create(server);
  const host = await mp.lookup(id, code);
  const offer = await peer.offer();
  await mp.sendOffer(host, { session: `try-${Date.now()}`, name: arg('name', 'Helper'), sdp: JSON.stringify(offer) });
  await status('waiting for the person at the computer to accept…');
  page.on('close', () => process.exit(0));
  for (;;) {
    let messages = [];
    try { messages = await mp.inbox(host, 20); } catch { await new Promise((r) => setTimeout(r, 1000)); }
    for (const m of messages) {
      if (m.kind === 'answer') { await peer.acceptAnswer(JSON.parse(m.body.sdp)); await status('accepted, connecting…'); }
      if (m.kind === 'refusal') await status('refused: ' + m.body.reason);
    }
  }
}

main().catch((err) => {
  process.stderr.write(`viewer: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
