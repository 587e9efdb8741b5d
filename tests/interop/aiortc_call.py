"""A call with aiortc as the media server: it offers audio (both ways) and video (to
us), we answer, candidates trickle both ways, Opus flows both ways, and with 5 % loss
on our datagram tap NACKs bring RTX repairs of its video and its receiver reports show
the loss of our audio. Closing our side ends our remote tracks and aiortc's."""
import asyncio
import re
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.mediastreams import MediaStreamError, VideoStreamTrack
import av
import numpy

from peer import OurPeer, Tone, check, until

# Host candidates on 127.0.0.1 only: the call never leaves the machine.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


class Pattern(VideoStreamTrack):
    """Moving noise: hard to compress, so there are many packets to lose and repair."""

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        img = numpy.random.randint(0, 255, (240, 320, 3), dtype=numpy.uint8)
        frame = av.VideoFrame.from_ndarray(img, format="rgb24")
        frame.pts, frame.time_base = pts, time_base
        return frame


async def main():
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    server = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        await call(server)
    finally:
        await server.close()
    print("aiortc call: ok")


async def call(server):
    server.addTrack(Tone())
    server.addTrack(Pattern())
    heard = {"frames": 0, "rms": 0.0, "ended": False}

    @server.on("track")
    def on_track(track):
        async def listen():
            try:
                while True:
                    frame = await track.recv()
                    heard["frames"] += 1
                    samples = frame.to_ndarray().astype(numpy.float64)
                    heard["rms"] = float(numpy.sqrt(numpy.mean(samples * samples)))
            except MediaStreamError:
                heard["ended"] = True
        asyncio.ensure_future(listen())

    await server.setLocalDescription(await server.createOffer())
    offer = server.localDescription.sdp
    # The candidates travel apart from the offer, as the gateway trickles them.
    lines = offer.split("\r\n")
    candidates = [(l[len("a="):], mid) for l, mid in _with_mids(lines) if l.startswith("a=candidate:")]
    stripped = "\r\n".join(l for l in lines if not l.startswith("a=candidate:") and l != "a=end-of-candidates")
    check(candidates, "aiortc gathered no candidate")

    async with OurPeer("--send-audio", "--loss-in", "0.05", "--loss-out", "0.05") as ours:
        await ours.connect(server, stripped, candidates)
        started = time.monotonic()

        async def flowing():
            s = await ours.stats()
            return (s["audio_packets"] > 150 and s["audio_rms"] > 1000 and heard["frames"] > 150 and heard["rms"] > 1000
                    and s["late_video"] > 0 and s["rr_fraction_max"] > 0)

        ok = await until(flowing, 30, 0.5)
        stats = await ours.stats()
        print("after %.1f s: %s; aiortc heard %s" % (time.monotonic() - started, stats, heard))
        check(ok, "media did not flow as expected")
        check(sorted(t["kind"] for t in ours.tracks) == ["audio", "video"], f"our tracks {ours.tracks}")
        check(stats["dropped_in"] > 0 and stats["dropped_out"] > 0, "the tap dropped nothing")
        # Its RTX repairs, asked for by our NACKs, fill the video's gaps.
        video_lost = stats["inbound"]["video"]["lost"]
        check(video_lost < stats["dropped_in"] / 2, f"video lost {video_lost} of {stats['dropped_in']} dropped: few repairs")
        # 5 % loss is 13/256; a one-second window of 50 packets varies around it.
        check(1 <= stats["rr_fraction_max"] <= 64, f"aiortc's loss fraction {stats['rr_fraction_max']}")

        # The close is not a loss test: our DTLS close alert must reach aiortc.
        await ours.loss(0, 0)
        final = await ours.close()
        check(sorted(ours.ended) == ["audio", "video"], f"our remote tracks did not end: {ours.ended}")
        check(await until(lambda: _true(heard["ended"]), 15), "aiortc's track of our audio did not end")
        print("closed:", final["state"])


def _with_mids(lines):
    mid = None
    for l in lines:
        if l.startswith("m="):
            mid = None
        if l.startswith("a=mid:"):
            mid = l[len("a=mid:"):]
        yield l, mid


async def _true(value):
    return value


asyncio.run(asyncio.wait_for(main(), 50))
