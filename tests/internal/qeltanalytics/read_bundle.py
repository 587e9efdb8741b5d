#!/usr/bin/python3
"""Reads a diagnostics bundle back as the service would, independent of the client's code:
analytics_tool shares a bundle for a key made here, and the sealed title and detail of the
posted share are opened with open_sealed.py's opener, inflated with zlib and read with
parse_float=decimal.Decimal, so that numbers compare exactly as written.

usage: read_bundle.py ANALYTICS_TOOL"""

import decimal
import hashlib
import json
import os
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from open_sealed import aad, open_sealed, point  # noqa: E402

WINDOW = ('{"size": {"w": 1.50, "h": 900}, "zoom": 1.250, "serial": 123456789012345678901234567890,'
          ' "title": "Fenwick Quill - Orvy", "fenwick-notes": {"owner": "QUILL"}}')


def read(payload):
    return json.loads(payload, parse_float=decimal.Decimal)


def share(tool, pub, named):
    run = subprocess.run([tool, "diagnostics", "--pub", pub.hex(), "--user", "fenwick", "--full", "Fenwick Quill",
                          "--host", "fenwick-desk.local", "--named", "1" if named else "0"],
                         input=WINDOW.encode(), capture_output=True, check=True)
    return json.loads(run.stdout)


def walk(value):
    if isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from walk(v)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v)
    elif isinstance(value, str):
        yield value


def main():
    tool = sys.argv[1]
    sk_r = ec.generate_private_key(ec.SECP256R1())
    pub = point(sk_r.public_key())
    skid = hashlib.sha256(pub).digest()[:8]
    for named in (False, True):
        envelope = share(tool, pub, named)
        assert len(envelope["items"]) == 1, envelope
        item = envelope["items"][0]
        assert item["k"] == "share", item
        _, title = open_sealed(item["t"], sk_r, aad("title", "share", item["id"], skid))
        _, detail = open_sealed(item["x"], sk_r, aad("detail", "share", item["id"], skid))
        title, detail = read(title), read(detail)
        assert title["named"] is named and detail["named"] is named
        assert title["message"] == detail["message"] == "it broke", (title, detail["message"])
        assert detail["from"] == ("Fenwick Quill @fenwick (42)" if named else ""), detail["from"]

        data = detail["data"]
        window = data["window"]
        # Exactly as written: the trailing zero stays, and no digit of the long integer is lost.
        assert str(window["size"]["w"]) == "1.50", window["size"]["w"]
        assert str(window["zoom"]) == "1.250", window["zoom"]
        assert window["serial"] == 123456789012345678901234567890, window["serial"]
        assert window["title"] == "<name> <name> - Orvy", window["title"]
        assert window["<name>-notes"] == {"owner": "<name>"}, window
        assert data["log"] == ["started by <name> on <name>.local", "opened /home/<name>/notes"], data["log"]
        assert data["system"]["os"] == "Linux"
        texts = list(walk(data))
        for name in ("fenwick", "quill", "fenwick-desk"):
            assert not any(name in t.lower().replace("<name>", "") for t in texts), (name, texts)
        print("ok: the %s bundle opened, numbers exact, names removed" % ("named" if named else "anonymous"))


if __name__ == "__main__":
    main()
