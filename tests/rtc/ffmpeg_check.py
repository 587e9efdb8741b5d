"""ffmpeg as the independent H.264 RTP peer, both ways.

Ours to ffmpeg: a libx264 stream, payloaded by us and sent as plain RTP over loopback to
ffmpeg (reading an SDP file), decodes to the same frames (framemd5) as the source file.
ffmpeg to ours: the same stream payloaded by ffmpeg's RTP muxer and read back by our
depacketiser gives the source's NAL units and decodes to the same frames."""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtcwire
from rtcwire import check

FPS = 30


def ffmpeg(*args, **kw):
    return subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", *args],
                          check=True, capture_output=True, timeout=60, **kw)


def frame_md5s(text):
    return [line.split(",")[-1].strip() for line in text.splitlines() if line and not line.startswith("#")]


def nal_units(data):
    """NAL units of an Annex B stream, split independently of our code; delimiters left out."""
    units, i, starts = [], 0, []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j)
        i = j + 3
    for k, s in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(data)
        unit = data[s + 3:end]
        if k + 1 < len(starts) and unit.endswith(b"\x00"):
            unit = unit[:-1]
        if unit and unit[0] & 0x1F != 9:
            units.append(unit)
    return units


def free_udp_pair():
    # An even port whose neighbour (RTCP) is free too.
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if port % 2 == 0 and port < 65000:
            try:
                t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                t.bind(("127.0.0.1", port + 1))
                t.close()
                return port
            except OSError:
                pass
    raise RuntimeError("no free UDP port pair")


def udp_bound(port):
    want = f":{port:04X}"
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            for line in open(table).read().splitlines()[1:]:
                if line.split()[1].endswith(want):
                    return True
        except OSError:
            pass
    return False


def ours_to_ffmpeg(work, src, want):
    packets = os.path.join(work, "ours.bin")
    rtcwire.run_tool("payload", src, str(FPS), packets)
    records = rtcwire.read_records(packets)
    port = free_udp_pair()
    sdp = os.path.join(work, "ours.sdp")
    with open(sdp, "w") as f:
        f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=orvy\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                f"m=video {port} RTP/AVP 102\r\na=rtpmap:102 H264/90000\r\n"
                "a=fmtp:102 packetization-mode=1\r\n")
    out = os.path.join(work, "ours.md5")
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error",
                             "-protocol_whitelist", "file,udp,rtp", "-threads", "1",
                             "-buffer_size", "4194304", "-i", sdp, "-flush_packets", "1", "-f", "framemd5", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not udp_bound(port):
        check(time.monotonic() < deadline and proc.poll() is None, "ffmpeg did not open its RTP port")
        time.sleep(0.05)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media = [d for k, d in records if k == "P"]
    bye = [d for k, d in records if k == "C"]
    for n, datagram in enumerate(media):
        tx.sendto(datagram, ("127.0.0.1", port))
        if n % 8 == 7:
            time.sleep(0.002)
    # Our BYE on the RTCP port ends ffmpeg's input. ffmpeg drops what it has not read by
    # then, and holds the last frames until its input ends; so the BYE goes once the
    # frames stop coming (all but the last out, or none for a second).
    deadline = time.monotonic() + 30
    seen, since = -1, time.monotonic()
    while proc.poll() is None and time.monotonic() < deadline:
        count = len(frame_md5s(open(out).read())) if os.path.exists(out) else 0
        if count >= len(want) - 1 or (count > 0 and count == seen and time.monotonic() - since > 1):
            break
        if count != seen:
            seen, since = count, time.monotonic()
        time.sleep(0.05)
    while proc.poll() is None and time.monotonic() < deadline:
        tx.sendto(bye[0], ("127.0.0.1", port + 1))
        time.sleep(0.2)
    if proc.poll() is None:
        proc.kill()
        check(False, "ffmpeg did not finish on our BYE")
    err = proc.stderr.read()
    check(proc.returncode == 0, f"ffmpeg failed: {err.decode(errors='replace')}")
    got = frame_md5s(open(out).read())
    check(got == want, f"ffmpeg decoded {len(got)} frames from our RTP; differing from the source")
    print(f"ffmpeg decoded our {len(records) - 1} RTP packets to the {len(got)} source frames")


def ffmpeg_to_ours(work, src, want):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    rx.bind(("127.0.0.1", 0))
    port = rx.getsockname()[1]
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", src, "-c", "copy",
                             "-f", "rtp", "-pkt_size", "1200", f"rtp://127.0.0.1:{port}?rtcpport={port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    records = []
    rx.settimeout(0.5)
    while True:
        try:
            data = rx.recv(65536)
        except socket.timeout:
            if proc.poll() is not None:
                break
            continue
        # RTCP shares the port here; payload types 72-76 with the marker bit are RTCP.
        records.append(("C" if 200 <= data[1] <= 206 else "P", data))
    check(proc.returncode == 0, f"ffmpeg failed: {proc.stderr.read().decode(errors='replace')}")
    packets = os.path.join(work, "theirs.bin")
    rtcwire.write_records(packets, records)
    rebuilt = os.path.join(work, "theirs.h264")
    rtcwire.run_tool("depayload", packets, rebuilt)
    got_units = nal_units(open(rebuilt, "rb").read())
    want_units = nal_units(open(src, "rb").read())
    check(got_units == want_units, f"our depacketiser gave {len(got_units)} units, the source has {len(want_units)}")
    got = frame_md5s(ffmpeg("-i", rebuilt, "-f", "framemd5", "-", text=True).stdout)
    check(got == want, "frames of our depacketised stream differ from the source")
    kinds = {d[12] & 0x1F for k, d in records if k == "P" and len(d) > 12}
    print(f"our depacketiser rebuilt {len(got_units)} units from {len(records)} ffmpeg packets "
          f"(payload kinds {sorted(kinds)})")


def main():
    with tempfile.TemporaryDirectory(prefix="rtc-ffmpeg-") as work:
        src = os.path.join(work, "src.h264")
        # Key frames larger than one packet, so fragmentation is exercised; delimiters mark
        # the access units for our payloading tool.
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size=640x360:rate={FPS}", "-frames:v", "30", "-pix_fmt", "yuv420p",
               "-c:v", "libx264", "-profile:v", "baseline", "-g", "10", "-bsf:v", "h264_metadata=aud=insert",
               "-f", "h264", src)
        want = frame_md5s(ffmpeg("-i", src, "-f", "framemd5", "-", text=True).stdout)
        check(len(want) == 30, "source frames")
        ours_to_ffmpeg(work, src, want)
        ffmpeg_to_ours(work, src, want)


main()
