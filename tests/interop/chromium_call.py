"""A call with headless Chromium as the other peer: it offers H.264 video both ways, we
answer, candidates trickle both ways. Without loss: both sides decode frames (ours are
decoded by ffmpeg from what we received), Chromium's transport-wide feedback reaches our
estimator, Chromium's available outgoing bitrate rises on our feedback, it asks us for a
key frame (we start mid-GOP) and we send one, and DTLS 1.2 carries the keys. Then with
5 % loss each way on our tap: NACKs go both ways and are answered (its retransmissions
reach us; our resends leave its count of lost packets small). Throughout, our round trip
from its receiver reports matches its own from ICE."""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtc"))
import rtcwire
from peer import OurPeer, check, until

OFFER_JS = """
(async () => {""" + rtcwire.PAGE_PEER_JS + """
  // A picture that changes every frame, so the encoder has something to send.
  const canvas = document.createElement('canvas');
  canvas.width = 640; canvas.height = 360;
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    n++;
    for (let i = 0; i < 40; i++) {
      g.fillStyle = `hsl(${(n * 13 + i * 37) % 360}, 80%, ${30 + (i * 7 + n) % 40}%)`;
      g.fillRect((i * 97 + n * 5) % 640, (i * 53 + n * 3) % 360, 40 + i % 60, 30 + i % 50);
    }
  }, 33);
  const track = canvas.captureStream(30).getVideoTracks()[0];
  const t = pc.addTransceiver(track, {direction: 'sendrecv', streams: [new MediaStream([track])]});
  t.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter(c =>
      c.mimeType === 'video/rtx' || (c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine)
                                     && /profile-level-id=42e01f/.test(c.sdpFmtpLine))));
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
})()
"""

STATS_JS = """
(async () => {
  const out = {state: orvy.pc.connectionState, codecs: {}};
  const all = {};
  (await orvy.pc.getStats()).forEach(s => { all[s.id] = s; });
  for (const s of Object.values(all)) {
    if (s.type === 'codec') out.codecs[s.id] = s.mimeType;
    if (s.type === 'inbound-rtp' && s.kind === 'video') out.inbound = s;
    if (s.type === 'outbound-rtp' && s.kind === 'video') out.outbound = s;
    if (s.type === 'remote-inbound-rtp' && s.kind === 'video') out.remote_inbound = s;
    if (s.type === 'transport') {
      out.transport = s;
      out.pair = all[s.selectedCandidatePairId] || null;
    }
  }
  return JSON.stringify(out);
})()
"""


# Chromium's estimate of its way to us before any feedback (bits per second).
START_BITRATE = 300_000

# Round-trip samples of both sides (ms), from every look at the stats. Each is one
# exchange on a shared machine, so a sample may carry a scheduling delay; the smallest of
# each side is the path itself.
RTTS = {"ours": [], "chromium": []}


async def chromium_stats(page):
    c = json.loads(await page.evaluate(STATS_JS))
    rtt = (c.get("pair") or {}).get("currentRoundTripTime")
    if rtt is not None:
        RTTS["chromium"].append(rtt * 1000)
    return c


async def our_stats(ours):
    s = await ours.stats()
    if s["rtt_ms"] >= 0:
        RTTS["ours"].append(s["rtt_ms"])
    return s


async def make_video(path):
    """Ten seconds of 320x240 constrained-baseline H.264 with one IDR (at the start),
    access-unit delimiters and the parameter sets with the IDR."""
    ffmpeg = await asyncio.create_subprocess_exec(
        "ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
        "-t", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-level", "3.1",
        "-x264-params", "keyint=300:min-keyint=300:scenecut=0:bframes=0:aud=1:repeat-headers=1",
        "-f", "h264", path)
    check(await ffmpeg.wait() == 0, "ffmpeg did not make the video we send")


def decoded_frames(path):
    """Frames ffmpeg decodes from what we received."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", "-f", "h264", path],
                         capture_output=True, text=True)
    try:
        return int(out.stdout.strip().split("\n")[0])
    except ValueError:
        return 0


async def trickle(page, ours, sent):
    """Hands each side the candidates the other has gathered since the last call."""
    theirs = json.loads(await page.evaluate("JSON.stringify(orvy.candidates)"))
    for c in theirs[sent["theirs"]:]:
        await ours.send({"type": "candidate", "candidate": c})
    sent["theirs"] = len(theirs)
    for c in ours.candidates[sent["ours"]:]:
        await page.evaluate("orvy.pc.addIceCandidate(%s).then(() => true)" % json.dumps(c))
    sent["ours"] = len(ours.candidates)


async def main():
    work = tempfile.mkdtemp(prefix="orvy-interop-")
    try:
        await call(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


async def call(work):
    sent_video, received_video = os.path.join(work, "sent.264"), os.path.join(work, "received.264")
    started = time.monotonic()
    # The video is made while Chromium starts; our peer reads it from its start.
    video = asyncio.create_task(make_video(sent_video))
    async with rtcwire.Chromium(rtcwire.CALL_FLAGS) as page:
        offer = await page.evaluate(OFFER_JS)
        await video
        async with OurPeer("--send-video", sent_video, "--skip-key", "--record-video", received_video) as ours:
            answer = await ours.answer(offer)
            await page.evaluate("orvy.pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => true)"
                                % json.dumps(answer))
            sent = {"theirs": 0, "ours": 0}

            async def connected():
                await trickle(page, ours, sent)
                return "connected" in ours.states
            check(await until(connected, 20, 0.2), f"no connection; our states {ours.states}")
            print("connected after %.1f s" % (time.monotonic() - started))

            # Without loss.
            bitrates = []

            async def clean_phase_done():
                c = await chromium_stats(page)
                s = await our_stats(ours)
                if c.get("pair") and c["pair"].get("availableOutgoingBitrate"):
                    bitrates.append(c["pair"]["availableOutgoingBitrate"])
                inbound, outbound = c.get("inbound") or {}, c.get("outbound") or {}
                return (inbound.get("framesDecoded", 0) > 0 and s["video_frames"] > 10 and s["twcc_feedback"] > 5
                        and s["plis_received"] > 0 and s["keyframes_sent"] > 0 and outbound.get("pliCount", 0) > 0
                        and bitrates and max(bitrates) >= 1.5 * START_BITRATE)
            ok = await until(clean_phase_done, 25, 0.5)
            c, s = await chromium_stats(page), await our_stats(ours)
            print("chromium:", json.dumps({k: c.get(k) for k in ("state", "inbound", "outbound", "transport")}))
            print("ours:", s)
            print("availableOutgoingBitrate:", bitrates)
            check(ok, "the call without loss fell short (see the numbers above)")
            check(c["transport"].get("tlsVersion") == "FEFD", f"DTLS version {c['transport'].get('tlsVersion')}")
            check(c["transport"].get("dtlsState") == "connected", "chromium's DTLS is not connected")
            for way in ("inbound", "outbound"):
                codec = c["codecs"].get(c[way].get("codecId"), "")
                check(codec == "video/H264", f"chromium's {way} codec {codec!r}")

            # With 5 % loss each way.
            before_c, before_s = await chromium_stats(page), await our_stats(ours)
            await ours.loss(0.05, 0.05)

            async def lossy_phase_done():
                c, s = await chromium_stats(page), await our_stats(ours)
                return (s["dropped_in"] - before_s["dropped_in"] > 20 and s["dropped_out"] - before_s["dropped_out"] > 20
                        and c["outbound"].get("nackCount", 0) > before_c["outbound"].get("nackCount", 0)
                        and c["outbound"].get("retransmittedPacketsSent", 0) > 0
                        and s["late_video"] > before_s["late_video"]
                        and c["inbound"].get("nackCount", 0) > before_c["inbound"].get("nackCount", 0)
                        and s["nacks_received"] > before_s["nacks_received"])
            ok = await until(lossy_phase_done, 20, 0.5)
            await ours.loss(0, 0)
            await asyncio.sleep(1)  # the last repairs
            c, s = await chromium_stats(page), await our_stats(ours)
            print("chromium:", json.dumps({k: c.get(k) for k in ("inbound", "outbound")}))
            print("ours:", s)
            check(ok, "NACKs were not asked and answered both ways")
            lost = c["inbound"].get("packetsLost", 0) - before_c["inbound"].get("packetsLost", 0)
            dropped = s["dropped_out"] - before_s["dropped_out"]
            check(lost < dropped / 2, f"chromium lost {lost} of the {dropped} packets our tap dropped: few resends")

            # Ours comes from its receiver reports, its own from ICE checks on the pair.
            check(RTTS["ours"] and RTTS["chromium"], "no round trip on one side")

            # Chromium measures on its connectivity checks, a few seconds apart: on a busy
            # machine its first samples may all carry a delay. Keep looking for a while.
            async def round_trips_agree():
                await chromium_stats(page)
                await our_stats(ours)
                return abs(min(RTTS["ours"]) - min(RTTS["chromium"])) < 5
            agree = await until(round_trips_agree, 12, 0.5)
            print("round trips (ms): ours", RTTS["ours"], "chromium", RTTS["chromium"])
            check(agree, "our round trip is not within 5 ms of chromium's")

            final = await ours.close()
            print("closed:", final["state"])
        frames = decoded_frames(received_video)
        print("ffmpeg decoded %d frames of what chromium sent us" % frames)
        check(frames > 10, "ffmpeg decoded too few frames of chromium's video")
    print("chromium call: ok after %.1f s" % (time.monotonic() - started))


asyncio.run(asyncio.wait_for(main(), 70))
