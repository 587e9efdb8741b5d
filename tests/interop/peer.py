"""Our side of an interop call: the interop_peer and engine_driver programs, spoken to in
JSON lines; and what the aiortc scripts share: a tone track and the split of an offer from
its candidates."""
import asyncio
import fractions
import json
import math
import os
import sys
import time

from aiortc import RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, MediaStreamError
from aiortc.sdp import candidate_from_sdp
import av
import numpy


def check(cond, what):
    if not cond:
        print("FAIL:", what, file=sys.stderr)
        sys.exit(1)


SKIPPED = 77  # the exit code CTest reads as a skip (SKIP_RETURN_CODE)


def skip(why):
    """Ends a run the test cannot judge: CTest counts it as skipped, never as passed."""
    print("SKIP:", why, file=sys.stderr)
    sys.exit(SKIPPED)


class LineTool:
    """One of our test programs in tests/interop, spoken to in JSON lines on its standard input
    and output; `heard` takes each line it says."""

    def __init__(self, name, *args, patience=10):
        self.name = name
        self.args = args
        self.patience = patience  # seconds it has to end once its input is closed

    async def __aenter__(self):
        tool = os.path.join(os.environ["ORVY_BINARY_DIR"], "tests", "interop", self.name)
        self.proc = await asyncio.create_subprocess_exec(tool, *self.args, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
        self.reader = asyncio.create_task(self._read())
        return self

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                break
            await self.heard(json.loads(line))

    async def heard(self, msg):
        pass

    async def send(self, msg):
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        await self.proc.stdin.drain()

    async def __aexit__(self, *exc):
        if self.proc.returncode is None:
            try:
                self.proc.stdin.close()
                await asyncio.wait_for(self.proc.wait(), self.patience)
            except Exception:
                self.proc.kill()
        self.reader.cancel()


class EngineDriver(LineTool):
    """The engine_driver process: our whole client behind the fake gateway."""

    def __init__(self, *args):
        super().__init__("engine_driver", *args, patience=20)
        self.lines = []  # everything it said, in order
        self.changed = asyncio.Event()
        self.frames = []  # (time, op, d) the client sent through the gateway

    async def heard(self, msg):
        msg["at"] = time.monotonic()
        if msg["type"] == "frame":
            self.frames.append(msg)
        self.lines.append(msg)
        self.changed.set()

    async def frame(self, op, d):
        await self.send({"type": "frame", "op": op, "d": d})

    async def wait(self, pred, timeout=20, after=0):
        """The first line from index `after` on that satisfies pred, waiting for it."""
        async def look():
            i = after
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return i, self.lines[i]
                    i += 1
                self.changed.clear()
                await self.changed.wait()
        return await asyncio.wait_for(look(), timeout)

    async def wait_frame(self, op, after=0, timeout=20):
        return await self.wait(lambda m: m["type"] == "frame" and m["op"] == op, timeout, after)

    async def ask(self, kind):
        n = len(self.lines)
        await self.send({"type": kind})
        return (await self.wait(lambda m: m["type"] == kind, 10, n))[1]

    def ops(self, after=0):
        return [m["op"] for m in self.lines[after:] if m["type"] == "frame" and m["op"] not in ("VOICE_ICE",)]


class OurPeer(LineTool):
    def __init__(self, *args):
        super().__init__("interop_peer", *args)
        self.events = asyncio.Queue()
        self.candidates = []
        self.tracks = []
        self.ended = []
        self.states = []

    async def heard(self, msg):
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


class Tone(AudioStreamTrack):
    """A 440 Hz tone at `amplitude` of 32768 (8000 unless given), 20 ms frames in real time."""

    def __init__(self, amplitude=8000):
        super().__init__()
        self.n = 0
        self.start = None
        self.amplitude = amplitude

    async def recv(self):
        if self.readyState != "live":
            raise MediaStreamError
        if self.start is None:
            self.start = time.monotonic()
        else:
            await asyncio.sleep(max(0.0, self.start + self.n * 0.02 - time.monotonic()))
        t = (numpy.arange(960) + self.n * 960) / 48000
        samples = (self.amplitude * numpy.sin(2 * math.pi * 440 * t)).astype(numpy.int16).reshape(1, -1)
        frame = av.AudioFrame.from_ndarray(samples, format="s16", layout="mono")
        frame.sample_rate, frame.pts, frame.time_base = 48000, self.n * 960, fractions.Fraction(1, 48000)
        self.n += 1
        return frame


def split_offer(sdp):
    """An offer of one bundle as the gateway carries it: the text without its candidates,
    the first m-line's mid, and the candidate attributes ("candidate:…")."""
    lines = sdp.split("\r\n")
    mid = next(l[len("a=mid:"):] for l in lines if l.startswith("a=mid:"))
    candidates = [l[len("a="):] for l in lines if l.startswith("a=candidate:")]
    stripped = "\r\n".join(l for l in lines if not l.startswith("a=candidate:") and l != "a=end-of-candidates")
    check(candidates, "aiortc gathered no candidate")
    return stripped, mid, candidates
