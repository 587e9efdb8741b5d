#!/usr/bin/env python3
"""The video sender's plain RTP, received by ffmpeg and read by tshark on a private
loopback (the test runs in a network namespace of its own).

ffmpeg decodes the received stream to the same pictures as the access units the sender
was given; tshark sees RFC 6184 packets: FU-A fragments with their start and end bits,
the marker on each unit's last packet, payloads of at most 1188 bytes, no access-unit
delimiters or filler."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 5004
PEER = os.path.join(os.environ["ORVY_BINARY_DIR"], "tests", "media", "video", "video_rtp_peer")
SDP = f"""v=0
o=- 0 0 IN IP4 127.0.0.1
s=orvy
c=IN IP4 127.0.0.1
t=0 0
m=video {PORT} RTP/AVP 102
a=rtpmap:102 H264/90000
a=fmtp:102 packetization-mode=1
"""


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def listening(port):
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(":%04X" % port) for line in f.readlines()[1:])


def queued(port):
    """Bytes waiting in the receive queue of the UDP socket bound to the port."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port):
                return int(fields[4].split(":")[1], 16)
    return 0


def captured(path):
    """The packets dumpcap has written to its pcapng file so far (enhanced packet blocks)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0
    count, at = 0, 0
    while at + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if length < 12 or at + length > len(data):
            break
        count += kind == 6
        at += length
    return count


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def md5s(text):
    return [line.rsplit(",", 1)[1].strip() for line in text.splitlines() if line and not line.startswith("#")]


def main():
    with tempfile.TemporaryDirectory(prefix="orvy-rtp-") as d:
        sdp, src, pcap, got = (os.path.join(d, n) for n in ("in.sdp", "source.h264", "cap.pcap", "got.md5"))
        with open(sdp, "w") as f:
            f.write(SDP)
        dump = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", f"udp port {PORT}", "-w", pcap],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ffmpeg = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-threads", "1", "-protocol_whitelist", "file,udp,rtp", "-reorder_queue_size", "0",
             "-i", sdp, "-fps_mode", "passthrough", "-flush_packets", "1", "-f", "framemd5", got],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while not listening(PORT) or not os.path.exists(pcap):
            if time.time() > deadline:
                fail("ffmpeg or dumpcap did not start")
            time.sleep(0.05)
        time.sleep(0.5)  # dumpcap's capture is open once its file exists; give it a moment more
        peer = subprocess.run([PEER, str(PORT), src], capture_output=True, text=True, timeout=60)
        if peer.returncode != 0:
            fail("peer: " + peer.stdout + peer.stderr)
        # ffmpeg's parser holds the last picture until its input ends, and an RTCP BYE ends
        # it. ffmpeg reads a waiting RTCP packet before waiting RTP, so the BYE goes once
        # ffmpeg has taken every packet from its socket (it may lag behind on a loaded machine).
        deadline = time.time() + 60
        while queued(PORT) > 0 and ffmpeg.poll() is None:
            if time.time() > deadline:
                ffmpeg.kill()
                dump.kill()
                fail("ffmpeg did not read the packets")
            time.sleep(0.02)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rtcp:
            # A compound packet as RTCP has it: an empty receiver report, then the BYE.
            rtcp.sendto(struct.pack("!BBHIBBHI", 0x80, 201, 1, 0x0B5E4E44, 0x81, 203, 1, 0x5CA1AB1E),
                        ("127.0.0.1", PORT + 1))
        try:
            _, err = ffmpeg.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            ffmpeg.kill()
            dump.kill()
            fail("ffmpeg did not end its input at the BYE")
        received = read(got)
        # dumpcap writes what it captured a moment later, and drops what it holds when stopped.
        sent = int(re.search(r"in (\d+) packets", peer.stdout).group(1))
        deadline = time.time() + 60
        while captured(pcap) < sent and time.time() < deadline:
            time.sleep(0.05)
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)

        want = subprocess.run(["ffmpeg", "-v", "error", "-threads", "1", "-i", src, "-fps_mode", "passthrough",
                               "-f", "framemd5", "-"], capture_output=True, text=True).stdout
        if len(md5s(want)) != 90:
            fail("the source has %d pictures" % len(md5s(want)))
        if md5s(received) != md5s(want):
            fail("ffmpeg received %d pictures, %d as sent; stderr: %s"
                 % (len(md5s(received)), sum(a == b for a, b in zip(md5s(received), md5s(want))), err[-500:]))

        fields = subprocess.run(
            ["tshark", "-r", pcap, "-d", f"udp.port=={PORT},rtp", "-d", "rtp.pt==102,h264",
             "-T", "fields", "-E", "separator=;", "-e", "rtp.seq", "-e", "rtp.timestamp", "-e", "rtp.marker",
             "-e", "udp.length", "-e", "rtp.p_type", "-e", "h264.nal_unit_hdr", "-e", "h264.nal_unit_type", "-e", "h264.start.bit",
             "-e", "h264.end.bit"], capture_output=True, text=True)
        rows = [line.split(";") for line in fields.stdout.splitlines() if line]
        if len(rows) < 90:
            fail("tshark read %d packets: %s" % (len(rows), fields.stderr[-300:]))
        fragmenting = False
        fu_units = 0
        for i, (seq, ts, marker, udp_len, pt, header, types, start, end) in enumerate(rows):
            last = i + 1 == len(rows) or rows[i + 1][1] != ts
            if (marker in ("1", "True")) != last:
                fail(f"packet {seq}: marker {marker}, last of its unit {last}")
            if int(udp_len) - 8 - 12 > 1188:
                fail(f"packet {seq}: payload of {int(udp_len) - 20} bytes")
            # The packet's own type (24 STAP-A, 28 FU-A, else one unit) and the units' types.
            outer = int(header.split(",")[0]) if header else -1
            nal_types = [int(t) for t in types.split(",") if t]
            if {9, 12} & set(nal_types + [outer]):
                fail(f"packet {seq}: NAL types {outer} {nal_types}")
            if outer == 28:
                s, e = start in ("1", "True"), end in ("1", "True")
                if s == fragmenting:
                    fail(f"packet {seq}: FU-A start bit {s} while fragmenting {fragmenting}")
                if s:
                    fu_units += 1
                fragmenting = not e
            elif fragmenting:
                fail(f"packet {seq}: a fragmented unit ends without its end bit")
        if fu_units == 0:
            fail("no FU-A fragments")
        print(f"ok: {len(md5s(received))} pictures alike, {len(rows)} packets, {fu_units} fragmented units")


if __name__ == "__main__":
    main()
