#!/usr/bin/python3
# Talks to the fake service's gateway as an independent WebSocket client and prints what
# it saw, one line per event:  ws_probe.py URL [CAFILE] [--close CODE]
# With --close it closes with that status right after the first message instead.
import argparse
import asyncio
import ssl

import websockets


async def main(args):
    ctx = ssl.create_default_context(cafile=args.cafile) if args.cafile else None
    async with websockets.connect(args.url, ssl=ctx) as ws:
        print("first", await ws.recv(), flush=True)
        if args.close is not None:
            await ws.close(args.close)
            print("closed by us", args.close, flush=True)
            return
        await ws.send('{"t":"IDENTIFY","d":{"token":"tok"}}')
        try:
            while True:
                print("message", await ws.recv(), flush=True)
        except websockets.exceptions.ConnectionClosed as e:
            code = e.rcvd.code if e.rcvd else 1006
            reason = e.rcvd.reason if e.rcvd else ""
            print("closed", code, reason, flush=True)


parser = argparse.ArgumentParser()
parser.add_argument("url")
parser.add_argument("cafile", nargs="?")
parser.add_argument("--close", type=int)
asyncio.run(main(parser.parse_args()))
