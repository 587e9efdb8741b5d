#!/usr/bin/python3
# Talks to the fake service's gateway as an independent WebSocket client and prints what
# it saw, one line per event:  ws_probe.py URL [CAFILE]
import asyncio
import ssl
import sys

import websockets


async def main(url, cafile):
    ctx = ssl.create_default_context(cafile=cafile) if cafile else None
    async with websockets.connect(url, ssl=ctx) as ws:
        print("first", await ws.recv(), flush=True)
        await ws.send('{"t":"IDENTIFY","d":{"token":"tok"}}')
        try:
            while True:
                print("message", await ws.recv(), flush=True)
        except websockets.exceptions.ConnectionClosed as e:
            code = e.rcvd.code if e.rcvd else 1006
            reason = e.rcvd.reason if e.rcvd else ""
            print("closed", code, reason, flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None))
