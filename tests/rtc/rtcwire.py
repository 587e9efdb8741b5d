"""Shared helpers of the rtc checks: packet files written by rtc_wire_tool, and pcap files
of those packets as plain UDP for tshark."""
import os
import struct
import subprocess
import sys


def tool():
    return os.path.join(os.environ["ORVY_BINARY_DIR"], "tests", "rtc", "rtc_wire_tool")


def run_tool(*args):
    out = subprocess.run([tool(), *args], check=True, capture_output=True, text=True)
    return out.stdout


def read_records(path):
    """[(kind, datagram)] with kind 'P' (RTP) or 'C' (RTCP)."""
    data = open(path, "rb").read()
    records, i = [], 0
    while i < len(data):
        kind = chr(data[i])
        (n,) = struct.unpack_from("!I", data, i + 1)
        records.append((kind, data[i + 5:i + 5 + n]))
        i += 5 + n
    return records


def write_records(path, records):
    with open(path, "wb") as f:
        for kind, datagram in records:
            f.write(kind.encode() + struct.pack("!I", len(datagram)) + datagram)


def _ipv4_checksum(header):
    total = sum(struct.unpack("!10H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def write_pcap(path, records, rtp_port, rtcp_port):
    """Each datagram as an Ethernet/IPv4/UDP frame from 127.0.0.1 to 127.0.0.1."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, (kind, datagram) in enumerate(records):
            port = rtp_port if kind == "P" else rtcp_port
            udp = struct.pack("!HHHH", 40000, port, 8 + len(datagram), 0) + datagram
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            ip = ip[:10] + struct.pack("!H", _ipv4_checksum(ip)) + ip[12:]
            frame = b"\x02\x00\x00\x00\x00\x01" + b"\x02\x00\x00\x00\x00\x02" + b"\x08\x00" + ip + udp
            f.write(struct.pack("<IIII", 1700000000 + n, 0, len(frame), len(frame)))
            f.write(frame)


def check(cond, what):
    if not cond:
        print("FAIL:", what, file=sys.stderr)
        sys.exit(1)


# A call with a page of Chromium's on loopback: candidates with their real addresses (not
# mDNS names), and a muted <video> plays without a gesture.
CALL_FLAGS = ["--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
              "--autoplay-policy=no-user-gesture-required"]

# The start of a page script's async body: the page's connection as orvy.pc, its gathered
# candidates in orvy.candidates, each video track it receives played in a muted <video>.
PAGE_PEER_JS = """
  const pc = new RTCPeerConnection({iceServers: []});
  window.orvy = {pc, candidates: []};
  pc.onicecandidate = e => { if (e.candidate && e.candidate.candidate) orvy.candidates.push(e.candidate.toJSON()); };
  pc.ontrack = e => {
    if (e.track.kind !== 'video') return;
    const v = document.createElement('video');
    v.muted = true; v.autoplay = true; v.srcObject = new MediaStream([e.track]);
    document.body.appendChild(v);
  };
"""


class Chromium:
    """Headless Chromium with a fresh profile and one blank page, driven over the DevTools
    protocol:  async with Chromium() as page: value = await page.evaluate("...")"""

    FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"]

    def __init__(self, extra_flags=()):
        self.extra_flags = list(extra_flags)

    async def __aenter__(self):
        import asyncio
        import json
        import shutil
        import tempfile
        import time

        import websockets

        self._json, self._shutil = json, shutil
        self.profile = tempfile.mkdtemp(prefix="orvy-chromium-")
        self.proc = subprocess.Popen(["chromium", *self.FLAGS, *self.extra_flags, f"--user-data-dir={self.profile}",
                                      "--remote-debugging-port=0", "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port_file = os.path.join(self.profile, "DevToolsActivePort")
            deadline = time.monotonic() + 30
            while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
                check(time.monotonic() < deadline and self.proc.poll() is None, "chromium did not start")
                await asyncio.sleep(0.05)
            port, path = open(port_file).read().split("\n")[:2]
            self.ws = await websockets.connect(f"ws://127.0.0.1:{port}{path}", max_size=None)
            self.n = 0
            target = (await self.call("Target.createTarget", {"url": "about:blank"}))["targetId"]
            attached = await self.call("Target.attachToTarget", {"targetId": target, "flatten": True})
            self.session = attached["sessionId"]
        except BaseException:
            await self.__aexit__(None, None, None)
            raise
        return self

    async def call(self, method, params=None, session=None):
        import asyncio

        self.n += 1
        msg = {"id": self.n, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        await self.ws.send(self._json.dumps(msg))
        while True:
            reply = self._json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if reply.get("id") == self.n:
                check("error" not in reply, f"devtools {method}: {reply.get('error')}")
                return reply["result"]

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                 "returnByValue": True}, self.session)
        check("exceptionDetails" not in r, f"chromium: {r.get('exceptionDetails')}")
        return r["result"]["value"]

    async def __aexit__(self, *exc):
        if getattr(self, "ws", None):
            await self.ws.close()
        self.proc.terminate()
        self.proc.wait()
        self._shutil.rmtree(self.profile, ignore_errors=True)
