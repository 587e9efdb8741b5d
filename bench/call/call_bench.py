#!/usr/bin/python3
"""What a voice call and an idle client cost in CPU, beside headless Chromium in the same
kind of call, on this machine at this moment.

Each run starts the demo chat service and the client (headless, its own settings folder),
signs in as the demo user and then:
  idle: measures a window while the client is signed in and does nothing;
  call: joins the demo's voice room (bram speaks a tone over the stand-in media server)
        and measures a window of the two-party call;
and then Chromium: a page that sends its microphone and plays what it hears, in a call with
aiortc that sends the same sound as the demo's bram (a 440 Hz tone at 6000 of 32768, mono
Opus in 20 ms frames with our voice encoder's settings) and hears it back, measured over the
same window (aiortc runs in this driver and is not counted; neither is the demo service).
Both sides' sound runs at 48 kHz: the private sound server's default rate is set to its
devices' rate, which Chromium opens its streams at. (Chromium still captures in 10 ms
buffers, ours in 20 ms periods.)

The client's own process and its page's processes (the web view's web and network
processes) are counted apart: CPU seconds per minute from /proc/<pid>/stat, and wake-ups
per second (voluntary and involuntary context switches of every thread, from
/proc/<pid>/task/*/status). The sound server's own processes are measured over each window
too and printed beside each side, but counted in neither tree. Each window lists its
busiest threads (CPU seconds per minute and wake-ups per second by thread name). After the
runs: min, median and max of each figure, the ratio of the client's call to Chromium's, and
the load average of the machine before and after.

Everything runs inside a private sound server, session bus and X display of its own (this
driver starts itself again inside them):
  call_bench [--runs N] [--window SECONDS] [--perf DIR] [--skip-chromium] [--skip-idle]
--perf records the client's process with perf in each window: where to look.
"""
import argparse
import asyncio
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Filled in by CMake in the build tree's copy; a copy run from the source tree takes them
# from the environment.
CLIENT = os.environ.get("ORVY_BENCH_CLIENT", "@ORVY_CLIENT@")
SERVICE = os.environ.get("ORVY_BENCH_SERVICE", "@ORVY_SERVICE@")
SOURCE = os.environ.get("ORVY_BENCH_SOURCE", "@ORVY_SOURCE@")

TICK = os.sysconf("SC_CLK_TCK")


def say(*args):
    print(*args, flush=True)


# --- /proc ------------------------------------------------------------------------------

def children_of():
    """Parent pid -> list of child pids, for every process."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        out.setdefault(ppid, []).append(int(name))
    return out


def descendants(pid):
    kids, out, todo = children_of(), [], [pid]
    while todo:
        p = todo.pop()
        for c in kids.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def sound_server():
    """The private sound server's daemons (with_pulse lists them), those still running."""
    try:
        with open(os.path.join(os.environ["ORVY_PULSE_DIR"], "daemons")) as f:
            pids = [int(line) for line in f if line.strip()]
    except (KeyError, OSError, ValueError):
        return []
    return [p for p in pids if os.path.exists(f"/proc/{p}")]


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_of(pid):
    """User + system CPU seconds of the whole process; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def threads_of(pid):
    """tid -> (name, CPU seconds, context switches) for every thread of a process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / TICK, switches)
    return out


class Sample:
    """The CPU time and context switches of a set of processes at one moment, per thread."""

    def __init__(self, pids):
        self.at = time.monotonic()
        self.threads = {}
        self.cpu = {}
        for pid in pids:
            c = cpu_of(pid)
            if c is not None:
                self.cpu[pid] = c
            for tid, t in threads_of(pid).items():
                self.threads[(pid, tid)] = t


def window(before, after):
    """(CPU s/min, wake-ups/s, per-thread-name {name: (CPU s/min, wake-ups/s)}) between two
    samples of the same processes; a process gone by the end is left out, a thread that
    came in between counts whole."""
    minutes = (after.at - before.at) / 60
    cpu = sum(c - before.cpu[pid] for pid, c in after.cpu.items() if pid in before.cpu)
    wakes, by_name = 0, {}
    for key, (name, tcpu, sw) in after.threads.items():
        _, bcpu, bsw = before.threads.get(key, (name, 0.0, 0))
        wakes += sw - bsw
        c, w = by_name.get(name, (0.0, 0))
        by_name[name] = (c + tcpu - bcpu, w + sw - bsw)
    secs = after.at - before.at
    return (cpu / minutes, wakes / secs,
            {n: (c / minutes, w / secs) for n, (c, w) in by_name.items()})


async def measure(label, groups, seconds, perf_to=None):
    """Measures each group of processes (name -> function answering its pids) over one
    window and prints it; answers {group: (CPU s/min, wake-ups/s)}. With `perf_to`, perf
    records the first group's processes over the window into that file (which costs them
    a little)."""
    pids = {g: f() for g, f in groups.items()}
    perf = None
    if perf_to:
        first = ",".join(str(p) for p in next(iter(pids.values())))
        how = os.environ.get("ORVY_BENCH_PERF", "-F 499 -g").split()
        perf = subprocess.Popen(["perf", "record", "-q", *how, "-o", perf_to, "-p", first],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    before = {g: Sample(p) for g, p in pids.items()}
    await asyncio.sleep(seconds)
    after = {g: Sample(p) for g, p in pids.items()}
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    out = {}
    for g in groups:
        cpu, wakes, by_name = window(before[g], after[g])
        out[g] = (cpu, wakes)
        say(f"  {label:<5} {g:<9} {cpu:6.2f} CPU-s/min  {wakes:7.0f} wake-ups/s  ({len(pids[g])} processes)")
        for name, (c, w) in sorted(by_name.items(), key=lambda kv: -kv[1][0])[:14]:
            if c >= 0.005 or w >= 0.5:
                say(f"        {name:<18} {c:6.2f} CPU-s/min {w:7.0f} wake-ups/s")
    return out


# --- the client -------------------------------------------------------------------------

async def await_line(path, pattern, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if pattern in f.read():
                    return True
        except OSError:
            pass
        await asyncio.sleep(0.1)
    return False


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


class Client:
    """The demo service and the client signed in to it, in a throw-away folder."""

    def __init__(self, extra_env, keep):
        self.extra_env, self.keep = extra_env, keep
        self.dir = tempfile.mkdtemp(prefix="orvy-call-bench.")
        self.procs = []

    async def start(self):
        d = self.dir
        env = dict(os.environ)
        env.update(ORVY_CONFIG_DIR=f"{d}/config", XDG_STATE_HOME=f"{d}/state", XDG_CACHE_HOME=f"{d}/cache",
                   ORVY_VOICE_LOOPBACK="1", NO_AT_BRIDGE="1")
        env.update(kv.split("=", 1) for kv in self.extra_env)
        os.makedirs(f"{d}/config", mode=0o700)
        # A keyring for the session token, unlocked, so that nothing prompts.
        if shutil.which("gnome-keyring-daemon"):
            subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"orvy bench",
                           env=dict(env, XDG_DATA_HOME=f"{d}/keyring"), stdout=subprocess.DEVNULL)
        self.service_out = f"{d}/service.txt"
        with open(self.service_out, "w") as out:
            self.procs.append(subprocess.Popen([SERVICE], stdout=out, stderr=subprocess.STDOUT))
        if not await await_line(self.service_out, "fake chat service on ", 10):
            raise RuntimeError("the demo service did not start")
        server = open(self.service_out).read().split("fake chat service on ")[1].split()[0]
        with open(f"{d}/config/config.json", "w") as f:
            json.dump({"server_url": server}, f)
        os.chmod(f"{d}/config/config.json", 0o600)
        with open(f"{d}/client.txt", "w") as out:
            self.client = subprocess.Popen([CLIENT], env=env, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(self.client)
        if not await await_line(self.service_out, "GET /api/v1/hello", 60):
            raise RuntimeError("the client's page did not greet the service")
        win = ""
        for _ in range(50):
            win = xdo("search", "--all", "--onlyvisible", "--pid", str(self.client.pid), "--name", "^Orvy$")
            if win:
                break
            await asyncio.sleep(0.2)
        self.win = win.split("\n")[0]
        xdo("windowfocus", "--sync", self.win, "type", "--delay", "20", "demo")
        xdo("key", "Tab")
        xdo("type", "--delay", "20", "demo-password")
        xdo("key", "Return")
        for pattern in ("POST /api/v1/auth/login", "gateway: identified", "GET /api/v1/channels/3001/messages"):
            if not await await_line(self.service_out, pattern, 30):
                raise RuntimeError(f"signing in: no '{pattern}' from the service")

    async def join(self):
        # Join in the room's Voice box (where scripts/run clicks too).
        xdo("mousemove", "--window", self.win, "847", "395", "click", "1")
        if not await await_line(self.service_out, "voice: bram speaks in 3001", 30):
            raise RuntimeError("the call did not come up")

    def own(self):
        return [self.client.pid]

    def page(self):
        return descendants(self.client.pid)

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.keep:
            say(f"  kept the client's folder: {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


# --- Chromium ---------------------------------------------------------------------------

ANSWER_JS = """
(async (offer) => {
  const pc = new RTCPeerConnection({iceServers: []});
  window.orvy = {pc};
  pc.ontrack = e => {
    const a = document.createElement('audio');
    a.autoplay = true; a.srcObject = e.streams[0] || new MediaStream([e.track]);
    document.body.appendChild(a);
  };
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  const mic = await navigator.mediaDevices.getUserMedia({audio: true});
  for (const t of mic.getAudioTracks()) pc.addTrack(t, mic);
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise(done => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') done(); };
    setTimeout(done, 5000);
  });
  return pc.localDescription.sdp;
})
"""


class BlankPage:
    """An empty page served on 127.0.0.1 while in use: async with BlankPage() as url."""

    async def __aenter__(self):
        import http.server
        import threading

        class Blank(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><title>call</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Blank)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return f"http://127.0.0.1:{self.server.server_address[1]}/"

    async def __aexit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class MonoOpus:
    """aiortc's Opus encoder, as the demo's bram encodes (our voice preset): mono, 48 kHz,
    20 ms, VoIP, complexity 10, in-band FEC for 10 % loss, no DTX, the library's own bitrate.
    aiortc's own encoder makes stereo packets of any sound."""

    def __init__(self):
        import ctypes
        self.ctypes = ctypes
        self.lib = ctypes.CDLL("libopus.so.0")
        self.lib.opus_encoder_create.restype = ctypes.c_void_p
        err = ctypes.c_int()
        self.enc = ctypes.c_void_p(self.lib.opus_encoder_create(48000, 1, 2048, ctypes.byref(err)))  # VoIP
        if err.value != 0:
            raise RuntimeError(f"opus_encoder_create: {err.value}")
        # Complexity, in-band FEC, expected loss, DTX (opus_defines.h's requests).
        for request, value in ((4010, 10), (4012, 1), (4014, 10), (4016, 0)):
            self.lib.opus_encoder_ctl(self.enc, ctypes.c_int(request), ctypes.c_int(value))
        self.out = ctypes.create_string_buffer(1500)

    def __del__(self):
        self.lib.opus_encoder_destroy(self.enc)

    def encode(self, frame, force_keyframe=False):
        data = bytes(frame.planes[0])
        n = self.lib.opus_encode(self.enc, data, self.ctypes.c_int(frame.samples), self.out, 1500)
        if n <= 0:
            raise RuntimeError(f"opus_encode: {n}")
        return [self.out.raw[:n]], frame.pts


async def chromium_call(seconds):
    sys.path.insert(0, os.path.join(SOURCE, "tests", "rtc"))
    sys.path.insert(0, os.path.join(SOURCE, "tests", "interop"))
    import aioice.ice
    import aiortc.rtcrtpsender
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.mediastreams import MediaStreamError
    import rtcwire
    from peer import Tone

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    own_encoder = aiortc.rtcrtpsender.get_encoder
    aiortc.rtcrtpsender.get_encoder = \
        lambda codec: MonoOpus() if codec.mimeType.lower() == "audio/opus" else own_encoder(codec)
    server = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    heard = {"frames": 0}

    @server.on("track")
    def on_track(track):
        async def listen():
            try:
                while True:
                    await track.recv()
                    heard["frames"] += 1
            except MediaStreamError:
                pass
        asyncio.ensure_future(listen())

    server.addTrack(Tone(amplitude=6000))
    try:
        await server.setLocalDescription(await server.createOffer())
        flags = rtcwire.CALL_FLAGS + ["--use-fake-ui-for-media-stream"]
        async with rtcwire.Chromium(flags) as page, BlankPage() as url:
            # A page of a secure origin (a loopback address is one): the microphone is
            # offered only to those.
            await page.call("Page.enable", {}, page.session)
            await page.call("Page.navigate", {"url": url}, page.session)
            deadline = time.monotonic() + 10
            while await page.evaluate("document.readyState") != "complete" or \
                    not await page.evaluate("location.href.startsWith('http')"):
                if time.monotonic() > deadline:
                    raise RuntimeError("Chromium did not open the blank page")
                await asyncio.sleep(0.1)
            answer = await page.evaluate("(%s)(%s)" % (ANSWER_JS, json.dumps(server.localDescription.sdp)))
            await server.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
            deadline = time.monotonic() + 20
            while heard["frames"] < 100 and time.monotonic() < deadline:
                await asyncio.sleep(0.2)
            if heard["frames"] < 100:
                raise RuntimeError("Chromium's call did not come up")
            await asyncio.sleep(3)
            browser = page.proc.pid
            return await measure("call", {"chromium": lambda: [browser, *descendants(browser)],
                                          "chr-sound": sound_server}, seconds)
    finally:
        await server.close()


# --- runs -------------------------------------------------------------------------------

def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def perf_file(args, n, phase):
    return os.path.join(args.perf, f"client-{phase}-{n}.data") if args.perf else None


async def one_run(n, args, table):
    say(f"run {n}:")
    client = Client(args.client_env, args.keep)
    try:
        await client.start()
        groups = {"client": client.own, "page": client.page, "sound": sound_server}
        # The page settles: its channel, the member list, the first chatter.
        await asyncio.sleep(args.settle)
        if not args.skip_idle:
            got = await measure("idle", groups, args.window, perf_file(args, n, "idle"))
            for g, v in got.items():
                table.setdefault(("idle", g), []).append(v)
        await client.join()
        await asyncio.sleep(args.settle)
        got = await measure("call", groups, args.window, perf_file(args, n, "call"))
        for g, v in got.items():
            table.setdefault(("call", g), []).append(v)
    finally:
        client.stop()
    if not args.skip_chromium:
        for g, v in (await chromium_call(args.window)).items():
            table.setdefault(("call", g), []).append(v)


def spread(values):
    return f"{min(values):6.2f} {statistics.median(values):6.2f} {max(values):6.2f}"


async def main(args):
    say(f"call_bench: {args.runs} runs, {args.window:.0f} s windows; load average {loadavg()}; {os.cpu_count()} CPUs")
    table = {}
    for n in range(1, args.runs + 1):
        await one_run(n, args, table)
    say(f"\nCPU-s/min (min median max) and wake-ups/s (median), {args.runs} runs of {args.window:.0f} s:")
    for (phase, g), vals in table.items():
        cpu = [v[0] for v in vals]
        wakes = statistics.median(v[1] for v in vals)
        say(f"  {phase:<5} {g:<9} {spread(cpu)}   {wakes:7.0f}/s")
    for phase in ("idle", "call"):
        if (phase, "client") in table:
            whole = [a[0] + b[0] for a, b in zip(table[(phase, "client")], table[(phase, "page")])]
            goal = "goal 0.5 or less" if phase == "idle" else "goal 3.0 or less"
            say(f"  {phase:<5} {'whole':<9} {spread(whole)}   (client and page together; {goal})")
    if ("call", "client") in table:
        wakes = statistics.median(v[1] for v in table[("call", "client")])
        say(f"  call: the client's process wakes {wakes:.0f} times a second (median; goal 250 or less)")
    if ("call", "chromium") in table and ("call", "client") in table:
        ours = statistics.median(a[0] + b[0] for a, b in zip(table[("call", "client")], table[("call", "page")]))
        theirs = statistics.median(v[0] for v in table[("call", "chromium")])
        per_run = [(a[0] + b[0]) / c[0] for a, b, c in
                   zip(table[("call", "client")], table[("call", "page")], table[("call", "chromium")])]
        say(f"  call: client and page / Chromium = {ours / theirs:.2f} (medians; per run "
            f"{' '.join(f'{r:.2f}' for r in per_run)}; goal 0.35 or less)")
    say("  (sound: the sound server while the client runs; chr-sound: the same server during Chromium's call)")
    say(f"load average at the end: {loadavg()}")


def inside(args):
    asyncio.run(main(args))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--window", type=float, default=75)
    p.add_argument("--settle", type=float, default=8)
    p.add_argument("--threads", action="store_true", help=argparse.SUPPRESS)  # always listed now
    p.add_argument("--skip-chromium", action="store_true")
    p.add_argument("--skip-idle", action="store_true")
    p.add_argument("--client-env", action="append", default=[], metavar="NAME=VALUE",
                   help="more environment for the client (to try a change)")
    p.add_argument("--perf", metavar="DIR", help="perf records the client's process in each window into DIR")
    p.add_argument("--keep", action="store_true", help="keep the client's folder (its log) after each run")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.inside:
        inside(args)
        sys.exit(0)
    # A sound server, session bus and display of its own; then this script again inside.
    cmd = [os.path.join(SOURCE, "tests", "media", "with_pulse"), "dbus-run-session", "--", "xvfb-run", "-a", "-s",
           "-screen 0 1280x800x24", "/usr/bin/python3", os.path.abspath(__file__), "--inside", *sys.argv[1:]]
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Both sides' streams at the devices' 48 kHz: Chromium opens its own at the server's rate.
    os.environ["ORVY_PULSE_RATE"] = "48000"
    # What the session bus, the display and the desktop's services say goes to a file; this
    # driver prints only its figures and, when a run fails, that file's end.
    with tempfile.NamedTemporaryFile("w+", prefix="call-bench-", suffix=".txt") as desk:
        rc = subprocess.run(cmd, stderr=desk).returncode
        if rc != 0:
            desk.seek(0)
            sys.stderr.write("".join(desk.readlines()[-40:]))
    sys.exit(rc)
