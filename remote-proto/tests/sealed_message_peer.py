"""A second implementation of the sealed signaling message, written from the format alone.

Reads one JSON request on standard input and writes one JSON reply on standard output:
  {"op": "seal", "keys": hex(64), "to_sign": hex(32), "to_seal": hex(32), "kind": str,
   "body": value, "ts": int}                      -> {"sealed": base64}
  {"op": "open", "keys": hex(64), "sealed": base64, "now": int}
                                                  -> {"ok": true, "kind", "nonce", "body",
                                                      "from_sign": hex, "from_seal": hex, "ts"}
                                                     or {"ok": false, "error": str}
Uses PyNaCl's bindings for X25519, Ed25519 and XChaCha20-Poly1305, and hashlib/hmac for
SHA-256, HMAC and HKDF.
"""

import base64
import hashlib
import hmac
import json
import os
import sys

import nacl.bindings as nb
import nacl.exceptions

CONTEXT_PREFIX = b"nivra-remote message\n"
BOX_INFO = b"nivra-sealed-box/v1"


def clamp(k):
    k = bytearray(k)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    return bytes(k)


def x25519(k, u):
    try:
        return nb.crypto_scalarmult(clamp(k), u)
    except nacl.exceptions.RuntimeError:
        return bytes(32)  # small-order point: the all-zero result is used


def x25519_base(k):
    return nb.crypto_scalarmult_base(clamp(k))


def box_key(shared, e_pk, recipient_pk):
    prk = hmac.new(e_pk + recipient_pk, shared, hashlib.sha256).digest()
    return hmac.new(prk, BOX_INFO + b"\x01", hashlib.sha256).digest()


def seal(recipient_pk, context, plaintext):
    e = os.urandom(32)
    e_pk = x25519_base(e)
    key = box_key(x25519(e, recipient_pk), e_pk, recipient_pk)
    nonce = os.urandom(24)
    ct = nb.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, e_pk + context, nonce, key)
    return e_pk + nonce + ct


def open_box(secret, context, box):
    if len(box) < 72:
        raise ValueError("box too short")
    e_pk, nonce, ct = box[:32], box[32:56], box[56:]
    own_pk = x25519_base(secret)
    key = box_key(x25519(secret, e_pk), e_pk, own_pk)
    return nb.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, e_pk + context, nonce, key)


def canonical(body):
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def signed_text(kind, from_sign, from_seal, to_sign, ts, nonce, body_text):
    digest = hashlib.sha256(body_text.encode("utf-8")).hexdigest()
    lines = ["nivra-remote/v1", "message", kind, from_sign, from_seal, to_sign, str(ts), nonce,
             digest]
    return "\n".join(lines).encode("utf-8")


def b64(b):
    return base64.b64encode(b).decode("ascii")


def do_seal(req):
    keys = bytes.fromhex(req["keys"])
    sign_pk, sign_sk = nb.crypto_sign_seed_keypair(keys[:32])
    seal_pk = x25519_base(keys[32:])
    to_sign = bytes.fromhex(req["to_sign"])
    to_seal = bytes.fromhex(req["to_seal"])
    body_text = canonical(req["body"])
    record = {
        "from_sign": b64(sign_pk),
        "from_seal": b64(seal_pk),
        "to_sign": b64(to_sign),
        "kind": req["kind"],
        "body": json.loads(body_text),  # keys already in sorted order
        "ts": req["ts"],
        "nonce": b64(os.urandom(16)),
    }
    text = signed_text(record["kind"], record["from_sign"], record["from_seal"],
                       record["to_sign"], record["ts"], record["nonce"], body_text)
    record["sig"] = b64(nb.crypto_sign(text, sign_sk)[:64])
    plaintext = json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return {"sealed": b64(seal(to_seal, CONTEXT_PREFIX + to_sign, plaintext))}


def do_open(req):
    keys = bytes.fromhex(req["keys"])
    sign_pk, _ = nb.crypto_sign_seed_keypair(keys[:32])
    box = base64.b64decode(req["sealed"], validate=True)
    try:
        plaintext = open_box(keys[32:], CONTEXT_PREFIX + sign_pk, box)
    except Exception as e:  # noqa: BLE001
        return {"ok": False, "error": "open: %s" % e}
    record = json.loads(plaintext.decode("utf-8"))
    if base64.b64decode(record["to_sign"], validate=True) != sign_pk:
        return {"ok": False, "error": "not for this device"}
    if abs(req["now"] - record["ts"]) > 120:
        return {"ok": False, "error": "clock"}
    from_sign = base64.b64decode(record["from_sign"], validate=True)
    from_seal = base64.b64decode(record["from_seal"], validate=True)
    sig = base64.b64decode(record["sig"], validate=True)
    text = signed_text(record["kind"], record["from_sign"], record["from_seal"],
                       record["to_sign"], record["ts"], record["nonce"],
                       canonical(record["body"]))
    try:
        nb.crypto_sign_open(sig + text, from_sign)
    except nacl.exceptions.BadSignatureError:
        return {"ok": False, "error": "bad signature"}
    return {"ok": True, "kind": record["kind"], "nonce": record["nonce"], "body": record["body"],
            "from_sign": from_sign.hex(), "from_seal": from_seal.hex(), "ts": record["ts"]}


def main():
    req = json.load(sys.stdin)
    reply = do_seal(req) if req["op"] == "seal" else do_open(req)
    sys.stdout.write(json.dumps(reply))


if __name__ == "__main__":
    main()
