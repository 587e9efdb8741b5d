"""aiortc as the service's media server, behind the fake gateway of our whole voice client
(engine_driver: engine, Core, fake service). aiortc offers, we answer, candidates flow both
ways, and Opus flows both ways sealed: aiortc's Opus encoder and decoder are wrapped to seal
and open with the independent sealer of tests/media/frame_vectors.py, both sides holding
the same frame keys.
  call:   aiortc decodes our tone, we decode aiortc's; the estimator keeps its start with no
          transport-wide feedback from aiortc; a leave sends "VOICE_LEAVE" after the leave
          cue and aiortc's track of ours ends.
  rejoin: aiortc drops its connection and asks for a rejoin of the same room; its old offer
          is ignored, the new one answered and the media flows again with the same keys;
          then a second rejoin whose offer waits while the client's gateway socket drops:
          nothing goes out until the next READY, then "VOICE_JOIN" at once."""
import asyncio
import math
import os
import sys
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import opus as aiortc_opus
from aiortc.mediastreams import MediaStreamError
from aiortc.sdp import candidate_from_sdp
import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import frame_vectors  # noqa: E402
from peer import EngineDriver, Tone, check, split_offer, until  # noqa: E402

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

CHANNEL = "c1"
EPOCH = 7
OURS, THEIRS = 1, 2  # leaves
KEYS = {OURS: bytes(range(16)), THEIRS: bytes(range(100, 116))}
TONE_DBFS = 20 * math.log10(8000 / math.sqrt(2) / 32768)


class Sealer:
    """aiortc's Opus, sealed as the user behind leaf THEIRS; what it decodes must open."""

    def __init__(self):
        self.counter = 0
        self.opened = 0
        self.refused = 0
        encode, decode = aiortc_opus.OpusEncoder.encode, aiortc_opus.OpusDecoder.decode
        sealer = self

        def sealed_encode(enc, frame, force_keyframe=False):
            payloads, timestamp = encode(enc, frame, force_keyframe)
            out = []
            for p in payloads:
                sealer.counter += 1
                out.append(frame_vectors.seal(KEYS[THEIRS], EPOCH, THEIRS, sealer.counter, p, []))
            return out, timestamp

        def opened_decode(dec, encoded):
            got = frame_vectors.open_frame(KEYS, encoded.data)
            if got is None or got[0] != EPOCH or got[1] != OURS:
                sealer.refused += 1
                return []
            sealer.opened += 1
            encoded.data = got[2]
            return decode(dec, encoded)

        aiortc_opus.OpusEncoder.encode = sealed_encode
        aiortc_opus.OpusDecoder.decode = opened_decode


class Server:
    """aiortc as the media server for one connection of ours."""

    def __init__(self):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.heard = []  # mono samples of our voice
        self.ended = False
        sender = self.pc.addTrack(Tone())
        sender._stream_id = "u"  # the user id, as the service names a voice

        @self.pc.on("track")
        def on_track(track):
            async def listen():
                try:
                    while True:
                        frame = await track.recv()
                        pcm = frame.to_ndarray().reshape(-1, len(frame.layout.channels))[:, 0]
                        self.heard.append(pcm.astype(numpy.float64))
                except MediaStreamError:
                    self.ended = True
            asyncio.ensure_future(listen())

    async def offer(self):
        """The offer without its candidates, and the candidates as "VOICE_ICE" values."""
        await self.pc.setLocalDescription(await self.pc.createOffer())
        sdp, mid, candidates = split_offer(self.pc.localDescription.sdp)
        return sdp, [{"candidate": {"candidate": c, "sdpMid": mid, "sdpMLineIndex": 0, "usernameFragment": None}}
                     for c in candidates]

    async def take(self, client, after):
        """Takes our answer (the first after `after`) and then our trickled candidates."""
        i, answer = await client.wait_frame("VOICE_ANSWER", after)
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["d"]["sdp"], type="answer"))
        self.ice_from = i

    async def add_candidates(self, client):
        for m in list(client.lines[self.ice_from:]):
            if m["type"] == "frame" and m["op"] == "VOICE_ICE":
                c = m["d"]["candidate"]
                cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                cand.sdpMid, cand.sdpMLineIndex = c["sdpMid"], c["sdpMLineIndex"]
                await self.pc.addIceCandidate(cand)
        self.ice_from = len(client.lines)

    def tone_heard(self):
        """The level (dBFS) and the main frequency of the last second heard."""
        if len(self.heard) < 50:
            return -96.0, 0.0
        s = numpy.concatenate(self.heard[-50:])
        rms = float(numpy.sqrt(numpy.mean(s * s)))
        spectrum = numpy.abs(numpy.fft.rfft(s))
        freq = float(numpy.argmax(spectrum) * 48000 / len(s))
        return 20 * math.log10(max(rms, 1) / 32768), freq


async def offer_to(client, server, after):
    """aiortc offers over the gateway (candidates first), takes our answer and candidates,
    and waits until both sides are connected."""
    sdp, candidates = await server.offer()
    for c in candidates:
        await client.frame("VOICE_ICE", c)
    await client.frame("VOICE_OFFER", {"sdp": sdp, "share_layers": 1, "sound": {"voice_kbps": 64}})
    await server.take(client, after)

    async def up():
        await server.add_candidates(client)
        return server.pc.connectionState == "connected"
    check(await until(up, 20, 0.2), f"aiortc's connection is {server.pc.connectionState}")
    return sdp


async def media_flows(client, server, sealer, frames_before=0):
    """Our tone reaches aiortc and aiortc's reaches us, both sealed, at the tone's level."""
    async def flowing():
        heard = await client.ask("heard")
        level, freq = server.tone_heard()
        return (heard["frames"] > frames_before + 100 and heard["level"] > TONE_DBFS - 6 and level > TONE_DBFS - 6
                and abs(freq - 440) < 5)
    ok = await until(flowing, 30, 0.5)
    heard = await client.ask("heard")
    level, freq = server.tone_heard()
    print(f"we decoded {heard}; aiortc heard {level:.1f} dBFS at {freq:.0f} Hz, opened {sealer.opened}, "
          f"refused {sealer.refused}; the tone is {TONE_DBFS:.1f} dBFS")
    check(ok, "sealed Opus did not flow both ways")
    check(abs(heard["level"] - TONE_DBFS) < 3, f"we decoded aiortc's tone at {heard['level']} dBFS")
    return heard


async def joined(client):
    n = len(client.lines)
    await client.wait(lambda m: m["type"] == "ready", 20)
    await client.send({"type": "join", "channel": CHANNEL})
    _, j = await client.wait(lambda m: m["type"] == "joined", 20, n)
    check(j["error"] == "", f"the join failed: {j['error']}")
    await client.send({"type": "keys", "channel": CHANNEL, "epoch": EPOCH, "leaf": OURS,
                       "keys": {str(k): v.hex() for k, v in KEYS.items()}})
    i, join = await client.wait_frame("VOICE_JOIN", n)
    check(join["d"] == {"channel_id": CHANNEL}, f"the join said {join['d']}")
    return i


async def call(client, sealer):
    server = Server()
    try:
        after = await joined(client)
        await offer_to(client, server, after)
        connected = time.monotonic()
        await media_flows(client, server, sealer)
        # aiortc sends no transport-wide feedback: the estimator keeps its start.
        await asyncio.sleep(max(0.0, connected + 10 - time.monotonic()))
        est = await client.ask("estimate")
        check(est["target"] == 6000000, f"the estimator's target is {est['target']} after 10 s")

        n = len(client.lines)
        asked = time.monotonic()
        await client.send({"type": "leave"})
        _, leave = await client.wait_frame("VOICE_LEAVE", n)
        waited = leave["at"] - asked
        print(f"VOICE_LEAVE {waited * 1000:.0f} ms after the leave")
        check(waited >= 0.44, f"VOICE_LEAVE came {waited:.3f} s after the leave, before the cue's 440 ms")
        check(await until(lambda: _true(server.ended), 15), "aiortc's track of our voice did not end")
    finally:
        await server.pc.close()


async def rejoin(client, sealer):
    first = Server()
    second = third = None
    try:
        after = await joined(client)
        old_sdp = await offer_to(client, first, after)
        heard = await media_flows(client, first, sealer)

        # aiortc drops its connection and asks for a rejoin of the same room.
        await first.pc.close()
        n = len(client.lines)
        await client.frame("VOICE_REJOIN", {"channel_id": CHANNEL})
        i, _ = await client.wait_frame("VOICE_JOIN", n)
        _, state = await client.wait(lambda m: m["type"] == "frame" and m["op"] != "VOICE_ICE", 10, i + 1)
        check(state["op"] == "VOICE_STATE", f"after the rejoin's join came {state['op']}")
        events = [m["name"] for m in client.lines[n:] if m["type"] == "event"]
        check("voice:moved" not in events, "a rejoin of the same room said voice:moved")
        # The old connection's offer, late: ignored.
        await client.frame("VOICE_OFFER", {"sdp": old_sdp, "share_layers": 1, "sound": {"voice_kbps": 64}})
        second = Server()
        await offer_to(client, second, i)
        answers = [m for m in client.lines[n:] if m["type"] == "frame" and m["op"] == "VOICE_ANSWER"]
        check(len(answers) == 1, f"{len(answers)} answers after the rejoin")
        heard = await media_flows(client, second, sealer, heard["frames"])

        # A second rejoin whose offer waits while the client's gateway socket drops.
        n = len(client.lines)
        await client.frame("VOICE_REJOIN", {"channel_id": CHANNEL})
        await client.wait_frame("VOICE_JOIN", n)
        dropped = len(client.lines)
        await client.send({"type": "drop"})
        await second.pc.close()
        ready, _ = await client.wait(lambda m: m["type"] == "ready", 20, dropped)
        between = [m for m in client.lines[dropped:ready] if m["type"] == "frame" and m["op"] == "VOICE_JOIN"]
        check(not between, f"{len(between)} joins went out without a gateway")
        i, _ = await client.wait_frame("VOICE_JOIN", ready, 5)
        check(client.lines[i]["at"] - client.lines[ready]["at"] < 1.0, "no VOICE_JOIN at once after READY")
        third = Server()
        await offer_to(client, third, i)
        await media_flows(client, third, sealer, heard["frames"])
        chimes = [m for m in client.lines if m["type"] == "event" and m["name"] == "voice:moved"]
        check(not chimes, "a rejoin said voice:moved")
    finally:
        for s in (first, second, third):
            if s:
                await s.pc.close()


async def _true(value):
    return value


async def main(mode):
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    sealer = Sealer()
    async with EngineDriver() as client:
        await (call if mode == "call" else rejoin)(client, sealer)
    print(f"engine room {mode}: ok")


asyncio.run(asyncio.wait_for(main(sys.argv[1]), 100))
