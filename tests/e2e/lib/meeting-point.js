// The viewer's side of the meeting point: its own signing (Ed25519) and sealing (X25519)
// keys, signed requests, the lookup of the host's ID with the session-code check, sealed and
// signed offers, and the opening and checking of the host's sealed replies.
//
// Written from the wire formats alone:
// - a request is signed over six lines: "nivra-sync/v1", the method, the path with its
//   query, the time stamp, the nonce and hex(SHA-256(body)); the headers content-type,
//   x-key, x-ts, x-nonce and x-sig carry it;
// - a message is the compact record {from_sign, from_seal, to_sign, kind, body, ts, nonce,
//   sig} (the body with its keys sorted), signed over nine lines ("nivra-remote/v1",
//   "message", kind, the three key texts, ts, nonce, hex(SHA-256(body))), sealed to the
//   recipient's X25519 key with the context "nivra-remote message\n" + its signing key:
//   E | nonce (24) | XChaCha20-Poly1305(key = HKDF-SHA256(salt E|R, X25519 shared,
//   "nivra-sealed-box/v1"), associated data E | context);
// - the session code is SHA-256("nivra-remote session code v1\n" | sign_pk | seal_pk |
//   salt), its first 8 bytes little-endian modulo 100000000, as eight digits.
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';

// The package's ESM build is incomplete; its CommonJS build is used.
const sodium = createRequire(import.meta.url)('libsodium-wrappers');

const enc = new TextEncoder();
const CLOCK_WINDOW = 120;

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const sha256hex = (data) => createHash('sha256').update(data).digest('hex');
const nowSeconds = () => Math.floor(Date.now() / 1000);

// Exactly 32 bytes from canonical Base64, or an exception.
function unb64_32(text) {
  const bytes = Buffer.from(text, 'base64');
  if (bytes.length !== 32 || bytes.toString('base64') !== text) {
    throw new Error('malformed key');
  }
  return new Uint8Array(bytes);
}

function concat(...parts) {
  return new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));
}

// The body in its canonical form: compact, object keys sorted at every depth.
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

export function canonicalRequest(method, path, ts, nonce, body) {
  return ['nivra-sync/v1', method.toUpperCase(), path, String(ts), nonce, sha256hex(body)].join('\n');
}

function signedBytes(kind, fromSign, fromSeal, toSign, ts, nonce, canonicalBody) {
  return ['nivra-remote/v1', 'message', kind, fromSign, fromSeal, toSign, String(ts), nonce,
    sha256hex(canonicalBody)].join('\n');
}

function messageContext(recipientSignPk) {
  return concat(enc.encode('nivra-remote message\n'), recipientSignPk);
}

function sealedBoxKey(shared, ephemeralPk, recipientPk) {
  const prk = createHmac('sha256', Buffer.from(concat(ephemeralPk, recipientPk)))
    .update(Buffer.from(shared)).digest();
  return new Uint8Array(createHmac('sha256', prk)
    .update(Buffer.from(concat(enc.encode('nivra-sealed-box/v1'), [1]))).digest());
}

export function seal(recipientPk, context, plaintext) {
  const e = sodium.randombytes_buf(32);
  const E = sodium.crypto_scalarmult_base(e);
  const shared = sodium.crypto_scalarmult(e, recipientPk);
  const key = sealedBoxKey(shared, E, recipientPk);
  const nonce = sodium.randombytes_buf(24);
  const ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, concat(E, context),
    null, nonce, key);
  sodium.memzero(e);
  sodium.memzero(shared);
  return concat(E, nonce, ct);
}

export function openSealed(secret, context, box) {
  if (box.length < 72) throw new Error('sealed box too short');
  const E = box.subarray(0, 32);
  const own = sodium.crypto_scalarmult_base(secret);
  const shared = sodium.crypto_scalarmult(secret, E);
  const key = sealedBoxKey(shared, E, own);
  sodium.memzero(shared);
  return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, box.subarray(56),
    concat(E, context), box.subarray(32, 56), key);
}

export function sessionCode(signPk, sealPk, salt) {
  const d = createHash('sha256')
    .update(Buffer.from(concat(enc.encode('nivra-remote session code v1\n'), signPk, sealPk, salt)))
    .digest();
  return (d.readBigUInt64LE(0) % 100000000n).toString().padStart(8, '0');
}

export class MeetingPoint {
  // `base` is the meeting point's address ("http://127.0.0.1:PORT").
  static async create(base) {
    await sodium.ready;
    return new MeetingPoint(base.replace(/\/+$/, ''));
  }

  constructor(base) {
    this.base = base;
    this.sign = sodium.crypto_sign_keypair();
    this.seal = sodium.crypto_box_keypair();
    this.signPk64 = b64(this.sign.publicKey);
    this.sealPk64 = b64(this.seal.publicKey);
  }

  // One signed request; the parsed reply, or an exception with the status and error text.
  async request(method, path, body, signal) {
    const text = body === undefined ? '' : JSON.stringify(body);
    const ts = nowSeconds();
    const nonce = b64(randomBytes(12));
    const sig = sodium.crypto_sign_detached(enc.encode(canonicalRequest(method, path, ts, nonce, text)),
      this.sign.privateKey);
    const res = await fetch(this.base + path, {
      method,
      headers: {
        'content-type': 'application/json',
        'x-key': this.signPk64,
        'x-ts': String(ts),
        'x-nonce': nonce,
        'x-sig': b64(sig),
      },
      body: method === 'GET' ? undefined : text,
      signal,
    });
    const reply = await res.text();
    if (!res.ok) throw new Error(`meeting point (${res.status}): ${reply}`);
    return JSON.parse(reply);
  }

  // The host behind an ID: its keys, after checking them and the salt against the session
  // code that the person at the host read out.
  async lookup(id, code) {
    const r = await this.request('GET', `/v1/rc/lookup?id=${encodeURIComponent(id)}`);
    const host = {
      signPk: unb64_32(r.sign_pk),
      sealPk: unb64_32(r.seal_pk),
      salt: new Uint8Array(Buffer.from(r.salt, 'base64')),
    };
    if (host.salt.length !== 16) throw new Error('malformed salt');
    const expected = sessionCode(host.signPk, host.sealPk, host.salt);
    if (expected !== code.replace(/\s+/g, '')) throw new Error('the session code does not match');
    return host;
  }

  // Seals and signs a message to the host and sends it.
  async send(host, kind, body) {
    const fromSign = this.signPk64;
    const fromSeal = this.sealPk64;
    const toSign = b64(host.signPk);
    const ts = nowSeconds();
    const nonce = b64(randomBytes(16));
    const canon = canonicalJson(body);
    const sig = b64(sodium.crypto_sign_detached(
      enc.encode(signedBytes(kind, fromSign, fromSeal, toSign, ts, nonce, canon)),
      this.sign.privateKey));
    const inner = `{"from_sign":${JSON.stringify(fromSign)},"from_seal":${JSON.stringify(fromSeal)},` +
      `"to_sign":${JSON.stringify(toSign)},"kind":${JSON.stringify(kind)},"body":${canon},` +
      `"ts":${ts},"nonce":${JSON.stringify(nonce)},"sig":${JSON.stringify(sig)}}`;
    const sealed = seal(host.sealPk, messageContext(host.signPk), enc.encode(inner));
    await this.request('POST', '/v1/rc/send', { to: b64(host.signPk), body: b64(sealed) });
  }

  async sendOffer(host, { session, name, sdp, unattended }) {
    const body = { session, name, sdp };
    if (unattended) body.unattended = unattended;
    await this.send(host, 'offer', body);
  }

  // Opens and checks one sealed message: the box, the recipient, the clock, the signature,
  // and that the host sent it. The message, or an exception.
  open(host, sealed64) {
    const plain = openSealed(this.seal.privateKey, messageContext(this.sign.publicKey),
      new Uint8Array(Buffer.from(sealed64, 'base64')));
    const m = JSON.parse(Buffer.from(plain).toString('utf8'));
    if (m.to_sign !== this.signPk64) throw new Error('not for this viewer');
    if (!Number.isInteger(m.ts) || Math.abs(nowSeconds() - m.ts) > CLOCK_WINDOW) {
      throw new Error('the message is too old or from the future');
    }
    const fromSign = unb64_32(m.from_sign);
    unb64_32(m.from_seal);
    const sig = new Uint8Array(Buffer.from(m.sig, 'base64'));
    if (sig.length !== 64) throw new Error('malformed signature');
    const signed = signedBytes(m.kind, m.from_sign, m.from_seal, m.to_sign, m.ts, m.nonce,
      canonicalJson(m.body));
    if (!sodium.crypto_sign_verify_detached(sig, enc.encode(signed), fromSign)) {
      throw new Error('bad signature');
    }
    if (Buffer.compare(Buffer.from(fromSign), Buffer.from(host.signPk)) !== 0) {
      throw new Error('not from the host');
    }
    return { kind: m.kind, body: m.body, nonce: m.nonce, ts: m.ts };
  }

  // Long-polls the inbox once; the messages that open and check (the others are skipped).
  async inbox(host, waitSeconds, signal) {
    const r = await this.request('GET', `/v1/rc/inbox?wait=${waitSeconds}`, undefined, signal);
    const out = [];
    for (const s of r.messages || []) {
      try {
        out.push(this.open(host, s));
      } catch {
        // a message that does not open or check is dropped
      }
    }
    return out;
  }
}
