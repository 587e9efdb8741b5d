"""Our microphone sender heard by aiortc as the media server: an espeak-ng sentence goes
through a real sender (frames unsealed, as on a stage) with the gate shut for a span; aiortc
decodes what arrives. Its audio must match the sentence as the sender fed the encoder,
delayed by the encoder's look-ahead, and its timestamps must jump over the shut span, with
the held frames just before the opening."""
import asyncio
import os
import subprocess
import sys
import tempfile

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.mediastreams import MediaStreamError
import numpy

from peer import OurPeer, check, split_offer

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

SENTENCE = "the quick brown fox jumps over the lazy dog, and the voice goes on"
SHUT = (60, 90)   # frames with the gate shut
HELD = 3          # frames the opening sends first
LOOKAHEAD = 312   # OPUS_GET_LOOKAHEAD of the voice preset at 48 kHz
FRAME = 960


def speech(folder):
    wav, raw = os.path.join(folder, "speech.wav"), os.path.join(folder, "speech.raw")
    subprocess.run(["espeak-ng", "-w", wav, SENTENCE], check=True)
    # 48 kHz mono, and half a second of silence so that aiortc's jitter buffer lets the
    # last spoken frames out.
    subprocess.run(["sox", wav, "-r", "48000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", raw,
                    "pad", "0", "0.5"], check=True)
    return raw, numpy.fromfile(raw, dtype=numpy.int16)


async def main():
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    with tempfile.TemporaryDirectory() as folder:
        raw, samples = speech(folder)
        server = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        try:
            await call(server, raw, samples)
        finally:
            await server.close()
    print("aiortc mic sender: ok")


async def call(server, raw, samples):
    server.addTransceiver("audio", direction="recvonly")
    heard = []  # (pts, mono samples)

    @server.on("track")
    def on_track(track):
        async def listen():
            try:
                while True:
                    frame = await track.recv()
                    pcm = frame.to_ndarray().reshape(-1, len(frame.layout.channels))[:, 0]
                    heard.append((frame.pts, pcm.astype(numpy.float64)))
            except MediaStreamError:
                pass
        asyncio.ensure_future(listen())

    await server.setLocalDescription(await server.createOffer())
    stripped, mid, candidates = split_offer(server.localDescription.sdp)

    frames = len(samples) // FRAME
    args = ["--send-mic", raw, "--mic-shut", "%d:%d" % SHUT, "--mic-count", str(HELD)]
    async with OurPeer(*args) as ours:
        await ours.connect(server, stripped, [(cand, mid) for cand in candidates])
        done = await ours.wait_for("mic_done", 30)
        check(done["frames"] == frames, f"the sender took {done['frames']} frames, not {frames}")
        await asyncio.sleep(0.5)
        await ours.close()

    # aiortc counts timestamps from the first packet it heard, and the sender writes from the
    # moment the connection is up, before the path may be ready: the jump tells the origin.
    sent = [i for i in range(frames) if not SHUT[0] <= i < SHUT[1] - HELD]
    pts = [p for p, _ in heard]
    check(pts, "aiortc heard nothing")
    steps = [b - a for a, b in zip(pts, pts[1:])]
    jumps = [j + 1 for j, d in enumerate(steps) if d != FRAME]
    check(len(jumps) == 1, f"timestamps {pts} do not move by whole frames with one jump")
    jump = jumps[0]
    print("timestamps around the gap:", pts[max(jump - 2, 0):jump + HELD + 2])
    # The held frames just before the opening: the jump lands HELD frames before it.
    check(steps[jump - 1] == (SHUT[1] - HELD - SHUT[0] + 1) * FRAME, f"a jump of {steps[jump - 1]}")
    origin = (SHUT[1] - HELD) * FRAME - pts[jump]
    check(origin % FRAME == 0 and 0 <= origin < 20 * FRAME, f"the first frame heard is at {origin}")
    first = sent.index(origin // FRAME)
    expected = [i * FRAME - origin for i in sent[first:first + len(pts)]]
    check(pts == expected, f"timestamps {pts} are not {expected}")
    check(len(pts) >= len(sent) - first - 8, f"aiortc heard {len(pts)} frames of {len(sent) - first}")

    # What the encoder was fed, in order, against what aiortc decoded, in order.
    fed = numpy.concatenate([samples[i * FRAME:(i + 1) * FRAME] for i in sent[first:first + len(pts)]]).astype(
        numpy.float64)
    decoded = numpy.concatenate([pcm for _, pcm in heard])

    def corr(shift):
        a, b = fed[:len(fed) - shift], decoded[shift:]
        n = min(len(a), len(b))
        a, b = a[FRAME * 5:n], b[FRAME * 5:n]
        return float(numpy.dot(a, b) / numpy.sqrt(numpy.dot(a, a) * numpy.dot(b, b)))

    at_lookahead = corr(LOOKAHEAD)
    # The hybrid mode's own resampling puts the best match a few samples before the
    # look-ahead; the window allows for it.
    best = max(range(LOOKAHEAD - 4, LOOKAHEAD + 5), key=corr)
    print("correlation at the look-ahead %.4f; best %.4f at %d" % (at_lookahead, corr(best), best))
    check(corr(best) >= 0.9, "the decoded sentence does not match what was sent")


asyncio.run(asyncio.wait_for(main(), 60))
