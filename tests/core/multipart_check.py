#!/usr/bin/python3
"""Parses a multipart/form-data body with Python's own email package, as an independent
reader of what the client wrote. Prints one JSON list: for each part in order, its form
name, filename (or null), content type, length and SHA-256.

    multipart_check.py CONTENT_TYPE BODY_FILE
"""
import email.parser
import email.policy
import hashlib
import json
import sys


def text(value):
    # Header bytes that are not ASCII come through as surrogate escapes; give them back as UTF-8.
    if value is None:
        return None
    return str(value).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def main():
    content_type, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        body = f.read()
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        sys.exit("not multipart")
    if msg.defects:
        sys.exit("defects: %r" % msg.defects)
    parts = []
    for part in msg.iter_parts():
        if part.defects:
            sys.exit("part defects: %r" % part.defects)
        if part.get_content_disposition() != "form-data":
            sys.exit("not form-data: %r" % part.get("Content-Disposition"))
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "name": text(part.get_param("name", header="content-disposition")),
            "filename": text(part.get_filename()),
            "type": part.get_content_type() if part.get("Content-Type") else None,
            "length": len(payload),
            "sha256": hashlib.sha256(payload).hexdigest(),
        })
    print(json.dumps(parts))


if __name__ == "__main__":
    main()
