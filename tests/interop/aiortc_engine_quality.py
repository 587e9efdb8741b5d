"""The engine's connection statistics in a call with aiortc as the media server, over a
gateway of JSON lines, with a tenth of the datagrams lost each way on our datagram tap.
aiortc's audio is not repaired (our NACKs cover video only), so the loss we count of its
voice stays near the tap's; the loss of our microphone comes from aiortc's receiver
reports, and the round trip from them too."""
import asyncio
import json
import statistics
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

from peer import LineTool, Tone, check

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

QUALITY_EVERY = 8  # seconds, instead of a minute
TICKS = 14         # "voice:conn" lines once connected


class Engine(LineTool):
    """The engine_quality_peer program: the engine behind our gateway of JSON lines."""

    def __init__(self, *args):
        super().__init__("engine_quality_peer", *args, patience=15)
        self.sends = []  # (op, value) in order
        self.conn = []
        self.counts = []
        self.dumps = []

    async def heard(self, msg):
        if msg["type"] == "emit" and msg["event"] == "voice:conn":
            self.conn.append(msg["value"])
        elif msg["type"] == "count":
            self.counts.append(msg)
        elif msg["type"] == "send":
            self.sends.append((msg["op"], msg["value"]))
        elif msg["type"] == "dump":
            self.dumps.append(msg)
        elif msg["type"] == "error":
            print("engine error:", msg["message"], file=sys.stderr)

    async def frame(self, op, value):
        await self.send({"type": "frame", "op": op, "value": value})

    def sent_all(self, op):
        return [value for o, value in self.sends if o == op]

    async def sent(self, op, timeout=20):
        """The first value the engine sent with op, once it has."""
        async def take():
            while not self.sent_all(op):
                await asyncio.sleep(0.05)
            return self.sent_all(op)[0]
        return await asyncio.wait_for(take(), timeout)


async def main():
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    server = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        await call(server)
    finally:
        await server.close()
    print("engine quality: ok")


async def call(server):
    server.addTransceiver(Tone(), direction="sendrecv")
    async with Engine("--loss-in", "0.1", "--loss-out", "0.1", "--quality-every", str(QUALITY_EVERY)) as ours:
        await ours.send({"type": "join", "channel_id": "c1"})
        await ours.sent("VOICE_JOIN")
        await server.setLocalDescription(await server.createOffer())
        lines = server.localDescription.sdp.split("\r\n")
        mid = next(l[len("a=mid:"):] for l in lines if l.startswith("a=mid:"))
        candidates = [l[len("a="):] for l in lines if l.startswith("a=candidate:")]
        check(candidates, "aiortc gathered no candidate")
        stripped = "\r\n".join(l for l in lines if not l.startswith("a=candidate:") and l != "a=end-of-candidates")
        for c in candidates:
            await ours.frame("VOICE_ICE", {"candidate": {"candidate": c, "sdpMid": mid, "sdpMLineIndex": 0,
                                                         "usernameFragment": None}})
        await ours.frame("VOICE_OFFER", {"sdp": stripped, "share_layers": 1, "sound": {"voice_kbps": 64}})
        answer = await ours.sent("VOICE_ANSWER")
        await server.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        await ours.sent("VOICE_ICE")
        await asyncio.sleep(1)  # the rest of our trickle
        for ice in ours.sent_all("VOICE_ICE"):
            cand = candidate_from_sdp(ice["candidate"]["candidate"].split(":", 1)[1])
            cand.sdpMid, cand.sdpMLineIndex = ice["candidate"]["sdpMid"], ice["candidate"]["sdpMLineIndex"]
            await server.addIceCandidate(cand)

        async def connected_ticks():
            while len([c for c in ours.conn if c["state"] == "connected"]) < TICKS or not ours.counts:
                await asyncio.sleep(0.2)
        try:
            # About 30 s on an idle machine; a busy one may take far longer to connect.
            await asyncio.wait_for(connected_ticks(), 100)
        except asyncio.TimeoutError:
            print("voice:conn seen", json.dumps(ours.conn), file=sys.stderr)
            print("counters seen", json.dumps(ours.counts), file=sys.stderr)
            # What our connection received: its remote tracks, and its transport's counts.
            await ours.send({"type": "dump"})
            for _ in range(50):
                if ours.dumps:
                    break
                await asyncio.sleep(0.1)
            print("ours:", json.dumps(ours.dumps), file=sys.stderr)
            print("aiortc: ice", server.iceConnectionState, "connection", server.connectionState, file=sys.stderr)
            # Whether aiortc's voice ever went out, and what it heard of ours.
            for stat in (await server.getStats()).values():
                if stat.type in ("outbound-rtp", "inbound-rtp", "remote-inbound-rtp"):
                    print("aiortc:", stat.type, {k: v for k, v in vars(stat).items() if k != "timestamp"},
                          file=sys.stderr)
            raise

    ticks = [c for c in ours.conn if c["state"] == "connected"]
    print("voice:conn", json.dumps(ticks))
    print("counters", json.dumps(ours.counts))
    # The first tick of the connection knows no earlier counts, and aiortc's first reports
    # may describe a stream just begun: judge what follows.
    judged = ticks[2:]
    check(all(c["rtt_ms"] >= 0 for c in judged[-3:]), "no round trip measured")
    # Each tick sees about a hundred packets each way, too few for one tick to fall within
    # a few points of the tap's loss; their mean does.
    loss_in = statistics.fmean(c["loss_in"] for c in judged)
    loss_out = statistics.fmean(c["loss_out"] for c in judged)
    print(f"mean loss in {loss_in:.1f} %, out {loss_out:.1f} %")
    check(5 <= loss_in <= 15, f"loss in {loss_in}")
    check(5 <= loss_out <= 15, f"loss out {loss_out}")
    sampled = [c["properties"] for c in ours.counts if c["event"] == "voice_sampled"]
    check(sampled, "no voice_sampled")
    first = sampled[0]
    check(first["platform"] == "linux", f"platform {first['platform']}")
    check(first["size"] == 2, f"size {first['size']}")
    check(first["loss"] in ("5-10", "10-100"), f"loss {first['loss']}")


asyncio.run(asyncio.wait_for(main(), 150))
