"""Our side of an interop call: the interop_peer program, spoken to in JSON lines."""
import asyncio
import json
import os
import sys

from aiortc import RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def check(cond, what):
    if not cond:
        print("FAIL:", what, file=sys.stderr)
        sys.exit(1)


class OurPeer:
    def __init__(self, *args):
        self.args = args
        self.events = asyncio.Queue()
        self.candidates = []
        self.tracks = []
        self.ended = []
        self.states = []

    async def __aenter__(self):
        tool = os.path.join(os.environ["ORVY_BINARY_DIR"], "tests", "interop", "interop_peer")
        self.proc = await asyncio.create_subprocess_exec(tool, *self.args, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
        self.reader = asyncio.create_task(self._read())
        return self

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                break
            msg = json.loads(line)
            kind = msg["type"]
            if kind == "candidate":
                self.candidates.append(msg["candidate"])
            elif kind == "track":
                self.tracks.append(msg)
            elif kind == "track_ended":
                self.ended.append(msg["kind"])
            elif kind == "state":
                self.states.append(msg["state"])
            elif kind == "error":
                print("peer error:", msg["message"], file=sys.stderr)
            await self.events.put(msg)

    async def send(self, msg):
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        await self.proc.stdin.drain()

    async def wait_for(self, kind, timeout=20):
        async def take():
            while True:
                msg = await self.events.get()
                if msg["type"] == kind:
                    return msg
        return await asyncio.wait_for(take(), timeout)

    async def answer(self, offer_sdp):
        await self.send({"type": "offer", "sdp": offer_sdp})
        return (await self.wait_for("answer"))["sdp"]

    async def connect(self, server, offer_sdp, candidates):
        """Answers aiortc's offer (given without its candidates), trickles the candidates both
        ways, (candidate, mid) pairs from aiortc, and waits until we are connected."""
        answer = await self.answer(offer_sdp)
        for cand, mid in candidates:
            await self.send({"type": "candidate", "candidate": {"candidate": cand, "sdpMid": mid, "sdpMLineIndex": 0}})
        await server.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
        check(await until(lambda: _true(len(self.candidates) > 0), 10), "we trickled no candidate")
        for c in self.candidates:
            cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
            cand.sdpMid, cand.sdpMLineIndex = c["sdpMid"], c["sdpMLineIndex"]
            await server.addIceCandidate(cand)
        check(await until(lambda: _true("connected" in self.states), 20), f"our states {self.states}")

    async def stats(self):
        await self.send({"type": "stats"})
        return await self.wait_for("stats")

    async def loss(self, inbound, outbound):
        """The tap's loss from now on, as shares of the datagrams each way."""
        await self.send({"type": "loss", "in": inbound, "out": outbound})

    async def close(self):
        """Closes our connection; answers the final stats."""
        await self.send({"type": "close"})
        stats = await self.wait_for("stats")
        await self.wait_for("closed")
        return stats

    async def __aexit__(self, *exc):
        if self.proc.returncode is None:
            try:
                self.proc.stdin.close()
                await asyncio.wait_for(self.proc.wait(), 10)
            except Exception:
                self.proc.kill()
        self.reader.cancel()


async def until(cond, timeout, step=0.1):
    """Polls an async condition; True once it holds."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while loop.time() < end:
        if await cond():
            return True
        await asyncio.sleep(step)
    return False


async def _true(value):
    return value
