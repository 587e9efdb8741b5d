"""Headless Chromium as the media server of a stage, behind the fake gateway of our whole
voice client (engine_driver --share: the engine, Core, the fake service, the real share
side on the X11 capture of an Xvfb of its own). Chromium makes the server's offer: audio
and three video m-lines, all receive-only; it goes as "VOICE_OFFER" with "share_layers" 3,
candidates trickle both ways as "VOICE_ICE", and Chromium's transport-wide feedback and
REMB reach our estimator as a real server's would. We join as the stage's audience, so
frames go unsealed and Chromium decodes them as they are.

We share the display: the "VOICE_STATE" that shows it brings a new offer, as the server
makes one, and Chromium decodes all three layers at 1920x1080, 960x540 and 640x360. Then a
burst of loss on our datagram tap drops everything we send: Chromium, hearing nothing,
asks for a key frame (PLI); each request that reaches us brings that layer's key frame
within 500 ms (both times from our own trace: the request's arrival, the key frame handed
to the layer's sender), and once the burst is over Chromium decodes a new key frame on
every layer that goes out. The burst's loss drags our estimate down, so the estimator may
put the upper layers on hold meanwhile (the state then tells the layer with height 0): a
layer on hold sends nothing, so no key frame can come from it until it is back, and it is
judged only if it is back. The last layer never holds, so one layer is always judged. A run
whose connection failed during the recovery cannot be judged and is skipped. Our stop
sends "VOICE_STATE" with "streaming" false."""
import asyncio
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtc"))
import rtcwire  # noqa: E402
from peer import check, skip, until  # noqa: E402
import stage  # noqa: E402
from stage import Signalling, joined_as_audience  # noqa: E402

SIZES = {0: (1920, 1080), 1: (960, 540), 2: (640, 360)}
KEY_WITHIN_US = 500_000
# Our whole send side goes dark this long at most: Chromium asks for a key frame once it
# has had no frame to decode for 3 s.
BURST_S = 8

OFFER_JS = """
(async () => {""" + rtcwire.PAGE_PEER_JS + """
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter(c =>
      c.mimeType === 'video/rtx' || (c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine)
                                     && /profile-level-id=42e01f/.test(c.sdpFmtpLine)));
  for (let i = 0; i < 3; i++) pc.addTransceiver('video', {direction: 'recvonly'}).setCodecPreferences(h264);
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
})()
"""

REOFFER_JS = """
(async () => {
  await orvy.pc.setLocalDescription(await orvy.pc.createOffer());
  return orvy.pc.localDescription.sdp;
})()
"""

STATS_JS = """
(async () => {
  const out = {state: orvy.pc.connectionState, video: {}, codecs: {}};
  (await orvy.pc.getStats()).forEach(s => {
    if (s.type === 'codec') out.codecs[s.id] = s.mimeType;
    if (s.type === 'inbound-rtp' && s.kind === 'video') out.video[s.mid] = s;
  });
  return JSON.stringify(out);
})()
"""


def layer_mids(answer_sdp):
    """Our answer's video m-lines: share layer -> mid, from each one's track id ("video",
    "video:1", "video:2")."""
    mids = {}
    for section in answer_sdp.split("\r\nm=")[1:]:
        if not section.startswith("video"):
            continue
        mid = re.search(r"\r\na=mid:(\S+)", section)
        msid = re.search(r"\r\na=msid:screen (video(?::(\d))?)\r\n", section)
        if mid and msid:
            mids[int(msid.group(2) or 0)] = mid.group(1)
    return mids


async def chromium_stats(page):
    return json.loads(await page.evaluate(STATS_JS))


def by_layer(stats, mids):
    return {layer: stats["video"].get(mid, {}) for layer, mid in mids.items()}


def held_layers(client):
    """The layers the last state that told them has on hold (height 0) or leaves out."""
    for m in reversed(client.lines):
        if m["type"] == "frame" and m["op"] == "VOICE_STATE" and m["d"].get("share_layers"):
            heights = [layer.get("height", 0) for layer in m["d"]["share_layers"]]
            return {layer for layer in SIZES if layer >= len(heights) or heights[layer] == 0}
    return set()


def traced(client, what, layer, since_us):
    return [m["us"] for m in client.lines
            if m["type"] == "trace" and m["what"] == what and m["layer"] == layer and m["us"] >= since_us]


async def share(page, client):
    await joined_as_audience(client)
    # Chromium's transport-wide feedback and REMB stay in the offer: our estimator and the
    # share's ladder work on them as with a real server, so a busy machine may move the
    # layers' rates and rungs while the test runs.
    signalling = Signalling(page, client, feedback=True)
    try:
        await signalling.offer(await page.evaluate(OFFER_JS))

        async def connected():
            return (await chromium_stats(page))["state"] == "connected"
        check(await until(connected, 20, 0.2), "chromium did not connect")

        # The share; the state that shows it brings the server's new offer.
        n = len(client.lines)
        await client.send({"type": "share", "max_height": 0, "fps": 30})
        _, shared = await client.wait(lambda m: m["type"] == "shared", 30, n)
        check(shared["error"] == "", f"the share did not start: {shared['error']}")
        _, state = await client.wait(lambda m: m["type"] == "frame" and m["op"] == "VOICE_STATE"
                                     and m["d"].get("streaming") is True, 10, n)
        check(len(state["d"].get("share_layers", [])) == 3, f"the share's state told {state['d']}")
        mids = layer_mids(await signalling.offer(await page.evaluate(REOFFER_JS)))
        check(sorted(mids) == [0, 1, 2], f"our answer sends the layers on {mids}")

        # Chromium decodes every layer at its size: each is seen so at some look, since the
        # ladder may move the top to a lower rung (and back) on the estimate meanwhile.
        seen = set()

        async def all_decoded():
            got = by_layer(await chromium_stats(page), mids)
            seen.update(layer for layer, s in got.items()
                        if s.get("framesDecoded", 0) > 0 and (s.get("frameWidth"), s.get("frameHeight")) == SIZES[layer])
            return seen == set(SIZES)
        ok = await until(all_decoded, 40, 0.5)
        stats = await chromium_stats(page)
        for layer, s in sorted(by_layer(stats, mids).items()):
            print(f"layer {layer}: {s.get('frameWidth')}x{s.get('frameHeight')}, {s.get('framesDecoded')} frames "
                  f"({s.get('keyFramesDecoded')} key) decoded, codec {stats['codecs'].get(s.get('codecId'))}")
        check(ok, "chromium did not decode all three layers at their sizes")
        for layer, s in by_layer(stats, mids).items():
            check(stats["codecs"].get(s.get("codecId")) == "video/H264", f"layer {layer} is not H.264")

        # A burst of loss: everything we send is dropped until Chromium has asked for a key
        # frame on every layer. It begins a second after any earlier request, so each
        # layer's key-frame pacing is free when the first of the burst's arrives.
        async def quiet():
            plis = [m["at"] for m in client.lines if m["type"] == "trace" and m["what"] == "pli"]
            return not plis or time.monotonic() - plis[-1] > 1
        check(await until(quiet, 20, 0.1), "chromium keeps asking for key frames before the burst")
        before = by_layer(await chromium_stats(page), mids)
        n = len(client.lines)
        await client.send({"type": "loss", "in": 0, "out": 1})
        _, burst = await client.wait(lambda m: m["type"] == "loss", 10, n)
        start_us = burst["us"]

        async def asked_everywhere():
            return all(traced(client, "pli", layer, start_us) for layer in SIZES)
        await until(asked_everywhere, BURST_S, 0.2)
        await client.send({"type": "loss", "in": 0, "out": 0})

        # Each layer's last key frame may have been lost in the burst; Chromium then asks
        # again, unless the layer went on hold meanwhile.
        held = set()

        async def keys_decoded():
            nonlocal held
            got = by_layer(await chromium_stats(page), mids)
            held = held_layers(client)
            return all(got[layer].get("keyFramesDecoded", 0) > before[layer].get("keyFramesDecoded", 0)
                       for layer in SIZES if layer not in held)
        recovered = await until(keys_decoded, 20, 0.5)
        after = by_layer(await chromium_stats(page), mids)
        asked = []
        for layer in SIZES:
            s = after[layer]
            print(f"layer {layer}{' (on hold)' if layer in held else ''}: chromium counted {s.get('nackCount')} NACKs, "
                  f"{s.get('pliCount')} PLIs, {s.get('packetsLost')} packets lost, {s.get('framesDropped')} frames "
                  f"dropped, {s.get('freezeCount')} freezes")
            plis = traced(client, "pli", layer, start_us)
            keys = traced(client, "key", layer, start_us)
            plis_sent = after[layer].get("pliCount", 0) - before[layer].get("pliCount", 0)
            first = plis[0] if plis else None
            key = next((k for k in keys if first is not None and k >= first), None)
            took = (key - first) if key is not None else None
            print(f"layer {layer}: chromium sent {plis_sent} PLIs, {len(plis)} reached us; the first "
                  f"{(first - start_us) / 1e6 if first else float('nan'):.2f} s into the burst, its key frame after "
                  f"{took / 1000 if took is not None else float('nan'):.1f} ms; key frames decoded "
                  f"{before[layer].get('keyFramesDecoded')} -> {after[layer].get('keyFramesDecoded')}")
            if plis:
                asked.append(layer)
                check(plis_sent > 0, f"layer {layer}: a PLI reached us that chromium did not count")
                check(took is not None and took <= KEY_WITHIN_US,
                      f"layer {layer}: no key frame within 500 ms of the PLI")
        failed = [m for m in client.lines[n:] if m["type"] == "event" and m["name"] == "voice:error"
                  and m["value"].get("message") == "voice connection failed"]
        if failed and (not recovered or asked != list(SIZES)):
            skip("the connection failed during the recovery, so the key frames after the burst cannot be judged "
                 "(seen under overload: headless Chromium left our ICE consent checks unanswered past their limit)")
        check(asked == list(SIZES), f"PLIs reached us for the layers {asked} only")
        check(held != set(SIZES), "every layer is on hold, the last one too")
        check(recovered, f"chromium decoded no new key frame on every layer going out after the burst "
                         f"(on hold: {sorted(held)})")

        # The stop.
        n = len(client.lines)
        await client.send({"type": "stop_share"})
        await client.wait(lambda m: m["type"] == "stopped", 20, n)
        await client.wait(lambda m: m["type"] == "frame" and m["op"] == "VOICE_STATE"
                          and m["d"].get("streaming") is False, 10, n)
        await asyncio.sleep(1)  # a state sent soon after the stop would show up by now
        states = [m["d"] for m in client.lines[n:] if m["type"] == "frame" and m["op"] == "VOICE_STATE"]
        check(states and states[-1].get("streaming") is False, f"the states after the stop said {states}")
    finally:
        signalling.stop()


stage.run("--share", share, "chromium share", 120)
