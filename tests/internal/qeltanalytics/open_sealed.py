#!/usr/bin/python3
"""An opener of sealed payloads written from RFC 9180 on python3-cryptography's ECDH, HMAC
and AES-GCM, independent of the client's code. It first checks its own steps against the
RFC's A.3.1 vector, then opens texts that analytics_tool sealed and refuses each of them
under every changed line of the associated data.

usage: open_sealed.py ANALYTICS_TOOL"""

import base64
import hashlib
import hmac
import json
import subprocess
import sys
import zlib

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

KEM_SUITE = b"KEM" + bytes([0x00, 0x10])
HPKE_SUITE = b"HPKE" + bytes([0x00, 0x10, 0x00, 0x01, 0x00, 0x01])
INFO = b"qelt-analytics/1"


def labeled_extract(suite, salt, label, ikm):
    return hmac.new(salt, b"HPKE-v1" + suite + label + ikm, hashlib.sha256).digest()


def labeled_expand(suite, prk, label, info, length):
    # HKDF-Expand, written out in full (not only the first block).
    labeled = length.to_bytes(2, "big") + b"HPKE-v1" + suite + label + info
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + labeled + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def point(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def shared_secret(dh, enc, pk_r):
    eae_prk = labeled_extract(KEM_SUITE, b"", b"eae_prk", dh)
    return labeled_expand(KEM_SUITE, eae_prk, b"shared_secret", enc + pk_r, 32)


def key_schedule(secret_in, info):
    psk_id_hash = labeled_extract(HPKE_SUITE, b"", b"psk_id_hash", b"")
    info_hash = labeled_extract(HPKE_SUITE, b"", b"info_hash", info)
    context = b"\x00" + psk_id_hash + info_hash
    secret = labeled_extract(HPKE_SUITE, secret_in, b"secret", b"")
    return (labeled_expand(HPKE_SUITE, secret, b"key", context, 16),
            labeled_expand(HPKE_SUITE, secret, b"base_nonce", context, 12))


def check_vector():
    h = bytes.fromhex
    sk_em = ec.derive_private_key(int("4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb", 16),
                                  ec.SECP256R1())
    pk_rm = h("04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6aa8f"
              "80e30f1d128aafd68a2ce72ea0")
    enc = point(sk_em.public_key())
    assert enc.hex().startswith("04a92719c6195d5085104f469a8b9814"), enc.hex()
    dh = sk_em.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pk_rm))
    ss = shared_secret(dh, enc, pk_rm)
    assert ss.hex() == "c0d26aeab536609a572b07695d933b589dcf363ff9d93c93adea537aeabb8cb8", ss.hex()
    key, nonce = key_schedule(ss, h("4f6465206f6e2061204772656369616e2055726e"))
    assert key.hex() == "868c066ef58aae6dc589b6cfdd18f97e", key.hex()
    assert nonce.hex() == "4e0bc5018beba4bf004cca59", nonce.hex()
    ct = AESGCM(key).encrypt(nonce, h("4265617574792069732074727574682c20747275746820626561757479"), h("436f756e742d30"))
    assert ct.hex() == ("5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f3951"
                        "3434"), ct.hex()
    assert hashlib.sha256(pk_rm).digest()[:8].hex() == "8710cee59cfe355a"
    print("ok: RFC 9180 A.3.1 (base, P-256, HKDF-SHA256, AES-128-GCM)")


def aad(field, kind, ident, skid):
    return "\n".join(["qelt-analytics-aad-1", field, kind, ident, skid.hex()]).encode()


def unb64url(text):
    assert "=" not in text, "padded"
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def open_sealed(text, sk_r, ad):
    blob = unb64url(text)
    pk_r = point(sk_r.public_key())
    skid = hashlib.sha256(pk_r).digest()[:8]
    assert blob[1:9] == skid, "the key id is not the recipient's"
    enc = blob[9:74]
    dh = sk_r.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), enc))
    key, nonce = key_schedule(shared_secret(dh, enc, pk_r), INFO)
    payload = AESGCM(key).decrypt(nonce, blob[74:], ad)
    assert len(blob) == len(payload) + 90
    if blob[0] == 2:
        d = zlib.decompressobj(-15)
        payload = d.decompress(payload) + d.flush()
    else:
        assert blob[0] == 1, blob[0]
    return blob[0], payload


def seal(tool, pub, field, kind, ident, value):
    run = subprocess.run([tool, "seal", "--pub", pub.hex(), "--field", field, "--kind", kind, "--id", ident],
                         input=json.dumps(value).encode(), capture_output=True, check=True)
    text = run.stdout.decode()
    assert text.endswith("\n") and text.count("\n") == 1, repr(text)
    return text[:-1]


def main():
    check_vector()
    tool = sys.argv[1]
    sk_r = ec.generate_private_key(ec.SECP256R1())
    pub = point(sk_r.public_key())
    skid = hashlib.sha256(pub).digest()[:8]
    cases = [
        ("log", "log", "share.stats", {"rtt_ms": 41, "limit": "uplink", "note": "ünïcode"}, 1),
        ("title", "error", "fp-3f2a", "TypeError: x is undefined", 1),
        ("detail", "crash", "fp-77", {"frames": ["f%d" % i for i in range(900)]}, 2),
        ("detail", "share", "share-1", "short detail", 1),
    ]
    for field, kind, ident, value, encoding in cases:
        text = seal(tool, pub, field, kind, ident, value)
        got_encoding, payload = open_sealed(text, sk_r, aad(field, kind, ident, skid))
        assert got_encoding == encoding, (field, kind, got_encoding)
        assert json.loads(payload) == value, (field, kind)
        changed = [
            aad("detail" if field != "detail" else "title", kind, ident, skid),
            aad(field, "hang" if kind != "hang" else "error", ident, skid),
            aad(field, kind, ident + "x", skid),
            aad(field, kind, ident, bytes(8)),
            b"qelt-analytics-aad-2" + aad(field, kind, ident, skid)[len("qelt-analytics-aad-1"):],
            aad(field, kind, ident, skid) + b"\n",
        ]
        for ad in changed:
            try:
                open_sealed(text, sk_r, ad)
            except InvalidTag:
                continue
            raise AssertionError("opened under a changed AAD: %r" % ad)
        print("ok: %s/%s/%s opened, encoding %d; %d changed AADs refused" % (field, kind, ident, encoding, len(changed)))
    print("all sealed texts opened")


if __name__ == "__main__":
    main()
