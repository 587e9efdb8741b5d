#!/usr/bin/env python3
"""The release feed's signed message and its Ed25519 signature, independently of the client:
reads a JSON array of requests on standard input and answers each, in order, on standard output.

  {"seed": hex, "asset": {...}, "version": v}        -> {"message": text, "signature": base64,
                                                          "public_key": base64}
  {"public_key": base64, "asset": {...}, "version": v} -> {"valid": bool}  (the asset's "signature")
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def message(asset, version):
    lines = ["orvy release", "version " + version, "platform " + asset.get("platform", ""),
             "kind " + asset.get("kind", ""), "arch " + asset.get("arch", ""),
             "size %d" % asset.get("size_bytes", 0), "sha256 " + asset.get("sha256", "").lower()]
    return "".join(line + "\n" for line in lines).encode()


def answer(req):
    msg = message(req["asset"], req["version"])
    if "seed" in req:
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(req["seed"]))
        pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return {"message": msg.decode(), "signature": base64.b64encode(key.sign(msg)).decode(),
                "public_key": base64.b64encode(pub).decode()}
    pub = Ed25519PublicKey.from_public_bytes(base64.b64decode(req["public_key"]))
    try:
        pub.verify(base64.b64decode(req["asset"]["signature"]), msg)
        return {"valid": True}
    except InvalidSignature:
        return {"valid": False}


json.dump([answer(req) for req in json.load(sys.stdin)], sys.stdout)
