// The test viewer: headless Chromium as the person helping. It offers a peer connection with
// a data channel and a receive-only video track, hands the offer to the host over a
// signaling transport, applies the answer, and then follows the transport's commands:
//   {"type":"answer","answer":{"type":"answer","sdp":...}}
//   {"type":"send","text":...} | {"type":"send","binary":<base64>}
//   {"type":"stats"}
//   {"type":"wait-frames","count":N,"timeoutMs":T}
//   {"type":"close-channel"} | {"type":"close-peer"}
//   {"type":"quit"}
// and reports {"type":"offer"|"open"|"closed"|"message"|"state"|"stats"|"error",...}.
//
// Usage: node viewer.js [--video=h264|vp8|none] [--signaling=stdio]
import { launchBrowser } from './lib/browser.js';
import { BrowserPeer } from './lib/peer.js';
import { StdioSignaling } from './lib/stdio-signaling.js';

function parseArgs(argv) {
  const args = { video: 'h264', signaling: 'stdio' };
  for (const a of argv) {
    const m = a.match(/^--([a-z-]+)=(.*)$/);
    if (m) args[m[1]] = m[2];
  }
  return args;
}

function log(...parts) {
  process.stderr.write(`viewer: ${parts.join(' ')}\n`);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.signaling !== 'stdio') throw new Error(`unknown signaling ${args.signaling}`);
  const signaling = new StdioSignaling();
  const browser = await launchBrowser();
  let quitting = false;
  const quit = async (code) => {
    if (quitting) return;
    quitting = true;
    await browser.close().catch(() => {});
    signaling.close();
    process.exit(code);
  };
  try {
    const peer = await BrowserPeer.create(browser.page, {
      video: args.video,
      onEvent: (e) => signaling.send(e),
    });
    const waitFrames = async (count, timeoutMs) => {
      const end = Date.now() + timeoutMs;
      let s = await peer.stats();
      while (s.framesDecoded < count && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 100));
        s = await peer.stats();
      }
      return s;
    };
    signaling.onMessage(async (msg) => {
      try {
        switch (msg.type) {
          case 'answer':
            await peer.acceptAnswer(msg.answer);
            log('answer applied');
            break;
          case 'send':
            await peer.send(msg);
            break;
          case 'stats':
            signaling.send({ type: 'stats', ...(await peer.stats()) });
            break;
          case 'wait-frames':
            signaling.send({ type: 'stats', ...(await waitFrames(msg.count, msg.timeoutMs)) });
            break;
          case 'close-channel':
            await peer.closeChannel();
            break;
          case 'close-peer':
            await peer.close();
            break;
          case 'quit':
            await peer.close().catch(() => {});
            await quit(0);
            break;
          default:
            signaling.send({ type: 'error', message: `unknown command ${msg.type}` });
        }
      } catch (err) {
        signaling.send({ type: 'error', message: String(err && err.message ? err.message : err) });
      }
    });
    const offer = await peer.offer();
    log('offer ready');
    signaling.send({ type: 'offer', offer });
  } catch (err) {
    log(err && err.stack ? err.stack : err);
    signaling.send({ type: 'error', message: String(err && err.message ? err.message : err) });
    await quit(1);
  }
}

main();
