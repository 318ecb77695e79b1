// The test viewer: headless Chromium as the person helping. It offers a peer connection with
// a data channel and a receive-only video track, hands the offer to the host over a
// signaling transport, applies the answer, and then follows the transport's commands:
//   {"type":"answer","answer":{"type":"answer","sdp":...}}
//   {"type":"send","text":...} | {"type":"send","binary":<base64>}
//   {"type":"stats"}
//   {"type":"wait-frames","count":N,"timeoutMs":T}
//   {"type":"close-channel"} | {"type":"close-peer"} (the channel, then the connection)
//   {"type":"open-channel","label":L}  (opens one more channel L; reports "open" and later
//                                 "closed" with "label":L) | {"type":"close-channel","label":L}
//   {"type":"close-connection"} (only the connection) | {"type":"close-page"} | {"type":"crash"}
//                                 (each answers "done" once asked of the browser)
//   {"type":"burst-close","label":L,"count":N}   (opens one more channel L, sends the texts
//                                 "L 0" .. "L N-1" on it as it opens, closes it at once, and
//                                 answers "burst-closed" once it has closed; without "label"
//                                 the same on the open channel)
//   {"type":"count","bytes":N}   (answers "counting"; then counts binary messages
//                                 until N bytes came and reports "counted")
//   {"type":"watch-pixel","x":X,"y":Y}  (answers "watching", then reports
//                                 {"type":"pixel","bright":B,"at":ms since 1970} whenever
//                                 that pixel of the decoded picture turns dark or bright)
//   {"type":"watch-first-frame"}  (answers "watching", then reports
//                                 {"type":"first-frame","at":ms since 1970} once the first
//                                 picture of the video track is shown; may come before the
//                                 answer)
//   {"type":"request-key-frame","timeoutMs":T}  (with --key-frames=yes: sends a key-frame
//                                 request, an RTCP PLI, and answers {"type":"key-frame","ms":M}:
//                                 the milliseconds until the next key frame arrived, null
//                                 when none came within T)
//   {"type":"kill-browser"}      (ends the browser at once with SIGKILL, as a crash would;
//                                 answers "browser-killed")
//   {"type":"quit"}
// and reports {"type":"offer"|"open"|"closed"|"message"|"state"|"stats"|"counted"|"error",...}.
//
// With --signaling=meeting-point the offer goes, sealed and signed, through the meeting
// point to the host named by --id, after the session code --code has been checked against
// the host's keys; the viewer then long-polls its inbox and reports each checked reply:
//   {"type":"offer-sent","sessions":[...]}   the offer(s) are at the meeting point
//   {"type":"answered","session":...,"trusted_until":N}   the answer, applied
//   {"type":"refused","session":...,"reason":...,"code":...}
//   {"type":"signal","kind":...}   any other message from the host
// The standard streams still carry the commands above, and also
//   {"type":"offer-again","session":...}   sends one more offer with the same description.
//
// Usage: node viewer.js [--video=h264|vp8|none] [--signaling=stdio] [--key-frames=yes]
//        node viewer.js --signaling=meeting-point --server=URL --id=ID --code=CODE
//             [--name=NAME] [--session=S] [--video=...] [--channel=yes|no]
//             [--offers=N] (N offers in a row, sessions S, S-2, ...)
//             [--sdp=offer|garbage] (garbage: the offer's sdp is not a session description)
//             [--after=stay|quit] (quit: leave once the data channel has opened)
//             [--unattended=PASSWORD] (the offer asks for unattended access)
import { execFileSync } from 'node:child_process';
import { launchBrowser } from './lib/browser.js';
import { MeetingPoint } from './lib/meeting-point.js';
import { BrowserPeer } from './lib/peer.js';
import { StdioSignaling } from './lib/stdio-signaling.js';

function parseArgs(argv) {
  const args = {
    video: 'h264', signaling: 'stdio', name: 'Test Viewer', session: 'sess-1', channel: 'yes',
    offers: '1', sdp: 'offer', after: 'stay',
  };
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
  if (args.signaling !== 'stdio' && args.signaling !== 'meeting-point') {
    throw new Error(`unknown signaling ${args.signaling}`);
  }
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
      channel: args.channel !== 'no',
      keyFrames: args['key-frames'] === 'yes',
      onEvent: (e) => {
        signaling.send(e);
        if (e.type === 'open' && args.after === 'quit') quit(0);
      },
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
    let rendezvous = null;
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
          case 'open-channel':
            await peer.openChannel(msg.label);
            break;
          case 'close-channel':
            await peer.closeChannel(msg.label || '');
            break;
          case 'burst-close':
            await peer.burstClose(msg.label || '', msg.count);
            signaling.send({ type: 'burst-closed', label: msg.label });
            break;
          case 'close-peer':
            await peer.close();
            break;
          case 'close-connection':
            await peer.closeConnection();
            signaling.send({ type: 'done' });
            break;
          case 'close-page':
            await peer.closePage();
            signaling.send({ type: 'done' });
            break;
          case 'crash':
            await peer.crash();
            signaling.send({ type: 'done' });
            break;
          case 'count':
            await peer.count(msg.bytes);
            signaling.send({ type: 'counting' });
            break;
          case 'offer-again':
            if (!rendezvous) throw new Error('no meeting point');
            await rendezvous.offer(msg.session);
            signaling.send({ type: 'offer-sent', sessions: [msg.session] });
            break;
          case 'watch-pixel':
            await peer.watchPixel(msg.x, msg.y);
            signaling.send({ type: 'watching' });
            break;
          case 'watch-first-frame':
            await peer.watchFirstFrame();
            signaling.send({ type: 'watching' });
            break;
          case 'request-key-frame':
            signaling.send({ type: 'key-frame', ms: await peer.requestKeyFrame(msg.timeoutMs || 5000) });
            break;
          case 'kill-browser': {
            // The browser is this process's child: end it (and only it) by its id.
            const pids = execFileSync('ps', ['-o', 'pid=', '--ppid', String(process.pid)])
              .toString().split(/\s+/).filter((p) => p).map(Number);
            for (const pid of pids) {
              try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
            }
            signaling.send({ type: 'browser-killed', pids });
            break;
          }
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
    if (args.signaling === 'stdio') {
      signaling.send({ type: 'offer', offer });
      return;
    }
    rendezvous = await Rendezvous.start(args, peer, offer, (e) => signaling.send(e));
    const sessions = [];
    for (let i = 0; i < Number(args.offers); i++) {
      const session = i === 0 ? args.session : `${args.session}-${i + 1}`;
      await rendezvous.offer(session);
      sessions.push(session);
    }
    signaling.send({ type: 'offer-sent', sessions });
    rendezvous.listen();
  } catch (err) {
    log(err && err.stack ? err.stack : err);
    signaling.send({ type: 'error', message: String(err && err.message ? err.message : err) });
    await quit(1);
  }
}

// The meeting point's side of one viewer: the host's checked keys, the offers and the
// replies from the host.
class Rendezvous {
  static async start(args, peer, offer, report) {
    const mp = await MeetingPoint.create(args.server);
    const host = await mp.lookup(args.id, args.code);
    return new Rendezvous(args, mp, host, peer, offer, report);
  }

  constructor(args, mp, host, peer, description, report) {
    Object.assign(this, { args, mp, host, peer, description, report });
  }

  offer(session) {
    const sdp = this.args.sdp === 'garbage' ? 'this is not a session description'
      : JSON.stringify(this.description);
    const offer = { session, name: this.args.name, sdp };
    // --unattended=PASSWORD: the offer asks for access without the person at the computer.
    if (this.args.unattended) offer.unattended = { password: this.args.unattended };
    return this.mp.sendOffer(this.host, offer);
  }

  // Long-polls the inbox until the process ends.
  async listen() {
    let answered = false;
    for (;;) {
      let messages;
      try {
        messages = await this.mp.inbox(this.host, 20);
      } catch (err) {
        this.report({ type: 'error', message: String(err && err.message ? err.message : err) });
        await new Promise((r) => setTimeout(r, 500));
        continue;
      }
      for (const m of messages) {
        if (m.kind === 'answer' && !answered) {
          answered = true;
          try {
            await this.peer.acceptAnswer(JSON.parse(m.body.sdp));
            this.report({ type: 'answered', session: m.body.session, trusted_until: m.body.trusted_until });
          } catch (err) {
            this.report({ type: 'error', message: `answer: ${err && err.message ? err.message : err}` });
          }
        } else if (m.kind === 'refusal') {
          this.report({ type: 'refused', session: m.body.session, reason: m.body.reason, code: m.body.code });
        } else {
          this.report({ type: 'signal', kind: m.kind });
        }
      }
    }
  }
}

main();
