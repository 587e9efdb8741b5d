"""Independent peers take our answers: aiortc and headless Chromium each make an offer,
our stack answers it, and the peer applies the answer and reports the negotiated
directions and codecs. (The fixture tests assert the answer's properties; this proves
the peers accept it.)"""
import asyncio
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtcwire
from rtcwire import check


def our_answer(work, offer):
    path = os.path.join(work, "offer.sdp")
    with open(path, "w", newline="") as f:
        f.write(offer)
    return rtcwire.run_tool("answer", path)


async def aiortc_check(work):
    from aiortc import RTCPeerConnection, RTCSessionDescription
    from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

    # aiortc starts connecting to our placeholder candidate as soon as the answer is set;
    # the check closes it at once, and the connection task's complaints are not ours.
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    pc = RTCPeerConnection()
    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    answer = our_answer(work, pc.localDescription.sdp)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    directions = [t.currentDirection for t in pc.getTransceivers()]
    check(directions == ["sendrecv", "sendrecv"], f"aiortc directions {directions}")
    audio, video = pc.getTransceivers()
    check(audio._codecs[0].mimeType.lower() == "audio/opus", f"aiortc audio codec {audio._codecs[0]}")
    check(any(c.mimeType.lower() == "video/h264" for c in video._codecs), "aiortc kept H.264")
    await pc.close()
    print("aiortc applied our answer:", directions)


CHROMIUM_JS = """
(async (answerOf) => {
  const pc = new RTCPeerConnection();
  const ctx = new AudioContext();
  const audio = ctx.createMediaStreamDestination().stream.getAudioTracks()[0];
  const canvas = document.createElement('canvas');
  canvas.width = 64; canvas.height = 64;
  canvas.getContext('2d').fillRect(0, 0, 64, 64);
  const video = canvas.captureStream(10).getVideoTracks()[0];
  const stream = new MediaStream([audio, video]);
  for (const t of stream.getTracks()) pc.addTrack(t, stream);
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.createDataChannel('x');
  await pc.setLocalDescription(await pc.createOffer());
  window.orvyPc = pc;
  return pc.localDescription.sdp;
})()
"""

APPLY_JS = """
(async (sdp) => {
  const pc = window.orvyPc;
  await pc.setRemoteDescription({type: 'answer', sdp});
  return JSON.stringify({
    directions: pc.getTransceivers().map(t => t.currentDirection),
    codecs: pc.getSenders().map(s => (s.getParameters().codecs || []).map(c => c.mimeType)),
    sctp: pc.sctp === null ? null : 'present',
  });
})(%s)
"""


async def chromium_check(work):
    async with rtcwire.Chromium() as page:
        offer = await page.evaluate(CHROMIUM_JS)
        answer = our_answer(work, offer)
        result = json.loads(await page.evaluate(APPLY_JS % json.dumps(answer)))
    check(result["directions"] == ["sendrecv", "sendrecv", "inactive"], f"chromium directions {result}")
    check(result["sctp"] is None, "chromium kept the rejected data channel")
    audio_codecs, video_codecs = result["codecs"][0], result["codecs"][1]
    check(audio_codecs and audio_codecs[0].lower() == "audio/opus", f"chromium audio codecs {audio_codecs}")
    check("video/H264" in video_codecs, f"chromium video codecs {video_codecs}")
    check("video/red" not in video_codecs and "video/ulpfec" not in video_codecs, "chromium kept RED/ULPFEC")
    print("chromium applied our answer:", result["directions"])


async def both(work):
    # Side by side: aiortc's check is over while Chromium still starts. Each writes its offer
    # to a folder of its own.
    os.mkdir(os.path.join(work, "aiortc"))
    os.mkdir(os.path.join(work, "chromium"))
    await asyncio.gather(aiortc_check(os.path.join(work, "aiortc")), chromium_check(os.path.join(work, "chromium")))


def main():
    # Chromium helpers can still be writing into its profile as they exit.
    with tempfile.TemporaryDirectory(prefix="rtc-answer-", ignore_cleanup_errors=True) as work:
        asyncio.run(both(work))


main()
