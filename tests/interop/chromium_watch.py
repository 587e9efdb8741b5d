"""Headless Chromium as the media server of a stage, sending a share we watch: our whole
voice client behind the fake gateway (engine_driver --watch: the engine, Core, the fake
service, the real share side). Chromium makes the server's offer: audio receive-only and
its canvas, drawn anew thirty times a second, as H.264 on a send-only video m-line whose
stream is named with the sharing user's id, as the server names it. We join as the stage's
audience, so frames come unsealed.

We watch that user: every "share:h264" picture the engine emits is decoded by libavcodec in
the driver, and each one decodes to exactly one picture at the canvas's size, the size
Chromium says it encodes; the first is a key frame and the numbers count from 1 without a
gap. Then the page's key-frame request (`RequestKeyframe`): Chromium counts a picture-loss
request it received, and a key frame reaches us after the request (on the driver's clock)."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtc"))
import rtcwire  # noqa: E402
from peer import check, until  # noqa: E402
import stage  # noqa: E402
from stage import Signalling, joined_as_audience  # noqa: E402

USER = "804711122233344455"  # the sharing user's id
SIZE = (640, 360)
# Pictures checked before the key-frame request: a few seconds of Chromium's stream.
PICTURES = 60

OFFER_JS = """
(async () => {""" + rtcwire.PAGE_PEER_JS + """
  pc.addTransceiver('audio', {direction: 'recvonly'});
  const canvas = document.createElement('canvas');
  canvas.width = %d; canvas.height = %d;
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    n++;
    for (let i = 0; i < 40; i++) {
      g.fillStyle = `hsl(${(n * 13 + i * 37) %% 360}, 80%%, ${30 + (i * 7 + n) %% 40}%%)`;
      g.fillRect((i * 97 + n * 5) %% canvas.width, (i * 53 + n * 3) %% canvas.height, 40 + i %% 60, 30 + i %% 50);
    }
  }, 33);
  const track = canvas.captureStream(30).getVideoTracks()[0];
  // A share keeps its size: a busy machine costs frames, not lines.
  track.contentHint = 'detail';
  const stream = new MediaStream([track]);
  const t = pc.addTransceiver(track, {direction: 'sendonly', streams: [stream]});
  t.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter(c =>
      c.mimeType === 'video/rtx' || (c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine)
                                     && /profile-level-id=42e01f/.test(c.sdpFmtpLine))));
  await pc.setLocalDescription(await pc.createOffer());
  return JSON.stringify({sdp: pc.localDescription.sdp, stream: stream.id});
})()
""" % SIZE

STATS_JS = """
(async () => {
  const out = {state: orvy.pc.connectionState, outbound: {}, codecs: {}};
  (await orvy.pc.getStats()).forEach(s => {
    if (s.type === 'codec') out.codecs[s.id] = s.mimeType;
    if (s.type === 'outbound-rtp' && s.kind === 'video') out.outbound = s;
  });
  return JSON.stringify(out);
})()
"""


async def chromium_stats(page):
    return json.loads(await page.evaluate(STATS_JS))


def pictures(client, since_us=0):
    return [m for m in client.lines if m["type"] == "picture" and m["us"] >= since_us]


def check_pictures(shown):
    bad = [p for p in shown if p["error"] or p["pictures"] != 1 or (p["width"], p["height"]) != SIZE]
    check(not bad, f"pictures that did not decode at {SIZE[0]}x{SIZE[1]}: {bad[:3]}")
    check(all(p["user_id"] == USER for p in shown), f"pictures of other keys: {[p['user_id'] for p in shown][:5]}")
    seqs = [p["seq"] for p in shown]
    check(seqs == list(range(1, len(seqs) + 1)), f"the pictures' numbers ran {seqs[:10]}…")


async def watch(page, client):
    await joined_as_audience(client)
    signalling = Signalling(page, client)
    try:
        offer = json.loads(await page.evaluate(OFFER_JS))
        # The server names a share's stream with its user's id.
        await signalling.offer(offer["sdp"].replace(offer["stream"], USER))

        async def connected():
            return (await chromium_stats(page))["state"] == "connected"
        check(await until(connected, 30, 0.2), "chromium did not connect")

        async def encoding():
            s = (await chromium_stats(page))["outbound"]
            return s.get("framesEncoded", 0) > 0
        check(await until(encoding, 30, 0.5), "chromium encodes no picture")
        stats = await chromium_stats(page)
        out = stats["outbound"]
        codec = stats["codecs"].get(out.get("codecId"))
        print(f"chromium sends {codec} at {out.get('frameWidth')}x{out.get('frameHeight')}")
        check(codec == "video/H264", f"chromium sends {codec}, not H.264")

        n = len(client.lines)
        await client.send({"type": "watch", "primary": USER, "streams": [{"key": USER, "lines": 1080}]})
        await client.wait(lambda m: m["type"] == "watching", 10, n)
        check(await until(lambda: _true(len(pictures(client)) >= PICTURES), 60, 0.2),
              f"{len(pictures(client))} pictures reached us")
        shown = pictures(client)
        out = (await chromium_stats(page))["outbound"]
        print(f"{len(shown)} pictures ({sum(p['key'] for p in shown)} key) decoded at "
              f"{shown[-1]['width']}x{shown[-1]['height']}; chromium encoded "
              f"{out.get('frameWidth')}x{out.get('frameHeight')}")
        check(shown[0]["key"], "the first picture is no key frame")
        check((out.get("frameWidth"), out.get("frameHeight")) == SIZE,
              f"chromium encodes {out.get('frameWidth')}x{out.get('frameHeight')}")
        check_pictures(shown)

        # The page lost the picture. The request goes once the stream has been free of key
        # frames for a second, so that a key frame after it answers this request.
        def quiet():
            keys = [p["us"] for p in pictures(client) if p["key"]]
            return _true(pictures(client)[-1]["us"] - keys[-1] > 1_000_000)
        check(await until(quiet, 30, 0.1), "chromium keeps sending key frames")
        before = (await chromium_stats(page))["outbound"]
        n = len(client.lines)
        await client.send({"type": "keyframe", "key": USER})
        _, asked = await client.wait(lambda m: m["type"] == "keyframe", 10, n)

        async def counted():
            return (await chromium_stats(page))["outbound"].get("pliCount", 0) > before.get("pliCount", 0)
        pli = await until(counted, 20, 0.2)
        keyed = await until(lambda: _true(any(p["key"] for p in pictures(client, asked["us"]))), 20, 0.1)
        after = (await chromium_stats(page))["outbound"]
        key = next((p for p in pictures(client, asked["us"]) if p["key"]), None)
        print(f"key-frame request: chromium's pliCount {before.get('pliCount')} -> {after.get('pliCount')}, "
              f"key frames encoded {before.get('keyFramesEncoded')} -> {after.get('keyFramesEncoded')}; a key "
              f"frame reached us {(key['us'] - asked['us']) / 1000 if key else float('nan'):.1f} ms after it")
        check(pli, "chromium counted no picture-loss request")
        check(keyed, "no key frame reached us after the request")
        check_pictures(pictures(client))
    finally:
        signalling.stop()


async def _true(value):
    return value


stage.run("--watch", watch, "chromium watch", 150)
