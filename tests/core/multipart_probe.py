#!/usr/bin/python3
# Reads a multipart/form-data body with Python's own MIME parser and prints one line per
# part: name, filename, content type and the bytes as hex.
#   multipart_probe.py CONTENT-TYPE < body
import sys
from email.parser import BytesParser
from email.policy import HTTP

head = b"Content-Type: " + sys.argv[1].encode() + b"\r\nMIME-Version: 1.0\r\n\r\n"
msg = BytesParser(policy=HTTP).parsebytes(head + sys.stdin.buffer.read())
if not msg.is_multipart() or msg.defects:
    print("not multipart", msg.defects)
    sys.exit(1)
for part in msg.iter_parts():
    name = part.get_param("name", header="content-disposition")
    payload = part.get_payload(decode=True) or b""
    print(f"{name!r} {part.get_filename()!r} {part.get_content_type()} {payload.hex()}")
