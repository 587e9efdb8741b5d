"""A stage's media server played by headless Chromium behind the fake gateway of
engine_driver: the server's offers as "VOICE_OFFER", the candidates trickled both ways as
"VOICE_ICE", and our join as the stage's audience, whose frames go unsealed."""
import asyncio
import json
import time

import rtcwire  # tests/rtc on the path, as its users set it
from peer import EngineDriver, check

CHANNEL = "stage1"


def as_server_offers(sdp, feedback=False):
    """Chromium's offer as this server makes it: without its candidates (they trickle), and,
    unless feedback is asked for, without transport-wide feedback and REMB, so that the
    estimates of both ends keep their start and the pictures their sizes however busy the
    machine is."""
    def kept(line):
        if line.startswith("a=candidate:") or line == "a=end-of-candidates":
            return False
        if feedback:
            return True
        return not ((line.startswith("a=rtcp-fb:") and (line.endswith(" transport-cc") or line.endswith(" goog-remb")))
                    or (line.startswith("a=extmap:") and "transport-wide-cc" in line))
    return "\r\n".join(l for l in sdp.split("\r\n") if kept(l))


class OnePage:
    """The page, one evaluation at a time: the DevTools client matches each reply to the
    latest call only."""

    def __init__(self, page):
        self.page = page
        self.lock = asyncio.Lock()

    async def evaluate(self, expression):
        async with self.lock:
            return await self.page.evaluate(expression)


class Signalling:
    """Carries the offers, the answers and the candidates between Chromium and the driver."""

    def __init__(self, page, client, feedback=False):
        self.page, self.client, self.feedback = page, client, feedback
        self.sent_theirs = 0
        self.ours_from = None  # our "VOICE_ICE" frames from this line on go to Chromium
        self.task = None

    async def offer(self, sdp):
        """One offer of Chromium's as the server sends it; answers our answer's text."""
        n = len(self.client.lines)
        await self.client.frame("VOICE_OFFER", {"sdp": as_server_offers(sdp, self.feedback), "share_layers": 3})
        i, answer = await self.client.wait_frame("VOICE_ANSWER", n)
        await self.page.evaluate("orvy.pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => true)"
                                 % json.dumps(answer["d"]["sdp"]))
        if self.ours_from is None:
            self.ours_from = n
        if self.task is None:
            self.task = asyncio.create_task(self._trickle())
        return answer["d"]["sdp"]

    async def _trickle(self):
        while True:
            theirs = json.loads(await self.page.evaluate("JSON.stringify(orvy.candidates)"))
            for c in theirs[self.sent_theirs:]:
                await self.client.frame("VOICE_ICE", {"candidate": c})
            self.sent_theirs = len(theirs)
            lines = self.client.lines
            for m in lines[self.ours_from:]:
                if m["type"] == "frame" and m["op"] == "VOICE_ICE":
                    await self.page.evaluate("orvy.pc.addIceCandidate(%s).then(() => true)"
                                             % json.dumps(m["d"]["candidate"]))
            self.ours_from = len(lines)
            await asyncio.sleep(0.2)

    def stop(self):
        if self.task:
            self.task.cancel()


async def joined_as_audience(client):
    await client.wait(lambda m: m["type"] == "ready", 20)
    n = len(client.lines)
    await client.send({"type": "audience", "channel": CHANNEL})
    _, j = await client.wait(lambda m: m["type"] == "joined", 20, n)
    check(j["error"] == "", f"the join failed: {j['error']}")
    await client.wait_frame("VOICE_JOIN", n)


def run(driver_flag, body, name, timeout):
    """Runs body(page, client) with a fresh headless Chromium and an engine_driver started
    with driver_flag, all within timeout seconds."""
    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
        started = time.monotonic()
        async with rtcwire.Chromium(rtcwire.CALL_FLAGS) as page:
            async with EngineDriver(driver_flag) as client:
                await body(OnePage(page), client)
        print("%s: ok after %.1f s" % (name, time.monotonic() - started))

    asyncio.run(asyncio.wait_for(main(), timeout))
