#!/usr/bin/python3
"""Converts one fixture, made here with Debian's ffmpeg, through `videoconv_tool convert` and
checks the result with independent readers: ffprobe (codec, profile, pixels, colours, size,
rate, rotation, sound), ffmpeg's decoder (-xerror), mediainfo (index first), and, for the
rewrite alone, that ffprobe's packet hashes are the source's.

    check_convert.py VIDEOCONV_TOOL WORK_DIR CASE
"""
import json
import os
import struct
import subprocess
import sys

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def video(size="320x240", rate=25, seconds=2, src="testsrc"):
    return ["-f", "lavfi", "-i", "%s=size=%s:rate=%s:duration=%s" % (src, size, rate, seconds)]


def sine(rate=48000, seconds=2):
    return ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d:duration=%s" % (rate, seconds)]


HEVC = ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1"]
X264 = ["-c:v", "libx264", "-preset", "ultrafast"]


def probe(path, *extra):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", *extra, "-of", "json", path],
                         capture_output=True, text=True)
    return json.loads(out.stdout or "{}")


def rotation(stream):
    for side in stream.get("side_data_list", []):
        if "rotation" in side:
            return side["rotation"]
    return 0


def set_rotation(path, height):
    """Writes a 90-degree display matrix into the first tkhd (ffmpeg 5.1 has no option for it)."""
    data = bytearray(open(path, "rb").read())
    at = data.find(b"tkhd")
    version = data[at + 4]
    matrix = at + 8 + (32 if version == 1 else 20) + 8 + 8
    data[matrix:matrix + 36] = struct.pack(">9i", 0, 0x10000, 0, -0x10000, 0, 0, height << 16, 0, 0x40000000)
    open(path, "wb").write(data)


def streamable(path):
    out = subprocess.run(["mediainfo", "--Output=General;%IsStreamable%", path], capture_output=True, text=True)
    return out.stdout.strip()


def planned_bitrate(w, h, size, seconds):
    rate = min(8000000 * w * h // 2073600, 8000000)
    if seconds > 0 and size >= 1:
        rate = min(rate, int(16 * size / seconds))
    return rate


def convert(tool, src, dst):
    out = subprocess.run([tool, "convert", src, dst], capture_output=True, text=True)
    lines = out.stdout.splitlines()
    progress = [float(l.split(": ")[1]) for l in lines if l.startswith("progress: ")]
    return out.returncode, lines, progress


# What each case makes: (ffmpeg arguments or a function, file name), and what is expected:
# size, fps at most, sound (channels, rate, bitrate) or None, rotation, or an error text.
def make(case, work):
    src = os.path.join(work, case["file"])
    if "make" in case:
        case["make"](src, work)
    else:
        ffmpeg(*case["args"], src)
    return src


def cover(src, work):
    ffmpeg(*video(), "-f", "lavfi", "-i", "color=c=red:size=100x100:duration=0.04", "-map", "1", "-map", "0",
           "-c:v:0", "png", "-c:v:1", "libx264", "-preset", "ultrafast", "-disposition:v:0", "attached_pic", src)


def rotated(src, work):
    ffmpeg(*video(), *X264, "-profile:v", "high10", "-pix_fmt", "yuv420p10le", src)
    set_rotation(src, 240)


def playlist(src, work):
    secret = os.path.join(work, "secret.mp4")
    ffmpeg(*video(seconds=1), *X264, secret)
    with open(src, "w") as f:
        f.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n%s\n#EXT-X-ENDLIST\n" % secret)


def truncated(src, work):
    whole = os.path.join(work, "whole.mp4")
    ffmpeg(*video(), *sine(), *HEVC, "-c:a", "aac", whole)  # the index at the end: cut away
    data = open(whole, "rb").read()
    open(src, "wb").write(data[: len(data) // 2])


def corrupt(src, work):
    whole = os.path.join(work, "whole.mkv")
    ffmpeg(*video(seconds=3), *sine(seconds=3), *HEVC, "-c:a", "ac3", whole)
    data = bytearray(open(whole, "rb").read())
    for at in range(len(data) // 3, len(data) * 2 // 3, 997):
        data[at] ^= 0x5A
    open(src, "wb").write(data)


CASES = {
    "hevc_ac3_mov": {"file": "hevc_ac3.mov", "args": [*video("640x360", 30), *sine(), *HEVC, "-c:a", "ac3", "-ac", "2"],
                     "size": (640, 360), "sound": (2, 48000, 128000)},
    "fps120": {"file": "fps120.mkv", "args": [*video(rate=120, seconds=1), *HEVC, "-an"], "size": (320, 240),
               "frames": 60, "sound": None},
    "mono22050": {"file": "mono.mkv", "args": [*video(), *sine(22050), *HEVC, "-c:a", "flac", "-ac", "1"],
                  "size": (320, 240), "sound": (1, 48000, 96000)},
    "surround51": {"file": "surround.mov",
                   "args": [*video(), *sine(44100), *HEVC, "-c:a", "ac3", "-af", "aformat=channel_layouts=5.1"],
                   "size": (320, 240), "sound": (2, 44100, 128000)},
    "cover_art": {"file": "cover.mp4", "make": cover, "size": (320, 240), "sound": None},
    "rotated": {"file": "rotated.mp4", "make": rotated, "size": (320, 240), "sound": None, "rotation": -90},
    "anamorphic": {"file": "wide.avi", "args": [*video("360x240"), "-c:v", "mpeg4", "-aspect", "16:9", "-an"],
                   "size": (428, 240), "sound": None},  # 360 x 32/27 = 426.7, made even
    "big8k": {"file": "big.mkv", "args": [*video("7680x4320", 25, 0.08), *X264, "-an"], "size": (1920, 1080),
              "sound": None},
    "noise": {"file": "noise.mkv",
              "args": ["-f", "lavfi", "-i", "nullsrc=size=640x360:rate=30:duration=6,geq=random(1)*255:128:128",
                       *HEVC, "-x265-params", "log-level=error:crf=10:frame-threads=1:pools=none", "-an"],
              "size": (640, 360), "sound": None, "windows": True},
    "corrupt": {"file": "corrupt.mkv", "make": corrupt, "size": (320, 240), "sound": (1, 48000, 96000),
                "either": True},
    "sound_only": {"file": "sound.m4a", "args": [*sine(), "-c:a", "aac"],
                   "error": "the system cannot read this video: it has no video"},
    "playlist": {"file": "playlist.mov", "make": playlist, "error": "the system cannot read this video: cannot open it"},
    "truncated": {"file": "truncated.mp4", "make": truncated,
                  "error": "the system cannot read this video: the video has no index (moov)"},
}


def check_converted(case, src, dst, lines, progress):
    info = probe(dst)
    streams = info.get("streams", [])
    v = [s for s in streams if s["codec_type"] == "video"]
    a = [s for s in streams if s["codec_type"] == "audio"]
    check(len(v) == 1, "video streams %r" % len(v))
    if not v:
        return
    v = v[0]
    check(v["codec_name"] == "h264" and v.get("profile") == "High", "video %s %s" % (v["codec_name"], v.get("profile")))
    check(v.get("pix_fmt") == "yuv420p", "pix_fmt %s" % v.get("pix_fmt"))
    for key in ("color_space", "color_transfer", "color_primaries"):
        check(v.get(key) == "bt709", "%s %s" % (key, v.get(key)))
    check(v.get("color_range") == "tv", "color_range %s" % v.get("color_range"))
    check((v["width"], v["height"]) == case["size"], "size %sx%s, want %r" % (v["width"], v["height"], case["size"]))
    num, den = map(int, v["avg_frame_rate"].split("/"))
    check(den > 0 and num / den <= 60.5, "fps %s" % v["avg_frame_rate"])
    check(rotation(v) == case.get("rotation", 0), "rotation %s" % rotation(v))
    want = case["sound"]
    if want is None:
        check(not a, "sound streams %d, want none" % len(a))
    else:
        check(len(a) == 1, "sound streams %d, want one" % len(a))
        if a:
            got = (a[0]["channels"], int(a[0]["sample_rate"]), a[0]["codec_name"])
            check(got == (want[0], want[1], "aac"), "sound %r, want %r" % (got, want))
            rate = int(a[0].get("bit_rate", 0))
            check(abs(rate - want[2]) <= want[2] * 0.25, "sound bit rate %d, want about %d" % (rate, want[2]))
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", dst, "-f", "null", "-"], capture_output=True,
                             text=True)
    check(decoded.returncode == 0 and not decoded.stderr.strip(), "ffmpeg decodes with errors: %s" % decoded.stderr[:300])
    check(streamable(dst) == "Yes", "mediainfo IsStreamable %r" % streamable(dst))
    check(progress and progress[0] == 0 and progress[-1] == 1 and progress == sorted(progress),
          "progress %r" % progress[:5])
    check(all(b - a >= 0.0099 for a, b in zip(progress[1:-2], progress[2:-1])), "progress steps %r" % progress)
    if "frames" in case:
        counted = probe(dst, "-count_frames", "-select_streams", "v")["streams"][0]["nb_read_frames"]
        check(int(counted) == case["frames"], "frames %s, want %d" % (counted, case["frames"]))
    src_info = probe(src)
    seconds = float(src_info["format"].get("duration", 0))
    plan = planned_bitrate(v["width"], v["height"], os.path.getsize(src), seconds)
    vrate = int(v.get("bit_rate", 0))
    check(vrate <= plan * 1.15, "video bit rate %d over the plan's %d" % (vrate, plan))
    if case.get("windows"):
        # About the planned rate over any 2 seconds. x264's buffer is a model, and with frame
        # threads it plans each frame on guessed sizes of the frames still being encoded, so
        # its output differs from run to run with the machine's timing: measured 1.05 to 1.06
        # of the plan on an idle machine and up to 1.13 on a busy one. A quarter more is room
        # for that, and still fails an encoder whose rate cap is lost.
        packets = probe(dst, "-show_packets", "-select_streams", "v")["packets"]
        times = [(float(p["pts_time"]), int(p["size"])) for p in packets]
        times.sort()
        for i, (t0, _) in enumerate(times):
            window = sum(s for t, s in times[i:] if t < t0 + 2)
            if times[-1][0] - t0 < 1.9:
                break
            check(window * 8 <= plan * 2 * 1.25, "%d bits in 2 s from %.2f, plan %d/s" % (window * 8, t0, plan))


def check_index(tool, work):
    """ffmpeg's own MP4 (index at the end) with only the index moved: the same packets."""
    src = os.path.join(work, "tail.mp4")
    dst = os.path.join(work, "tail_first.mp4")
    ffmpeg(*video(), *sine(), *X264, "-c:a", "aac", src)
    check(streamable(src) == "No", "the source already streamable: %r" % streamable(src))
    out = subprocess.run([tool, "index", src, dst], capture_output=True, text=True).stdout
    check(out.strip() == "placed", "index: %r" % out)

    def packets(path):
        rows = probe(path, "-show_packets", "-show_data_hash", "sha256")["packets"]
        return [(p["stream_index"], p.get("pts"), p.get("dts"), p["size"], p["data_hash"], p.get("flags")) for p in rows]

    a, b = packets(src), packets(dst)
    check(len(a) > 50 and a == b, "packets differ: %d and %d" % (len(a), len(b)))
    check(streamable(dst) == "Yes", "mediainfo IsStreamable %r" % streamable(dst))


def main():
    tool, work, name = sys.argv[1], sys.argv[2], sys.argv[3]
    work = os.path.join(work, name)
    os.makedirs(work, exist_ok=True)
    if name == "index_first":
        check_index(tool, work)
    else:
        case = CASES[name]
        src = make(case, work)
        dst = os.path.join(work, "out.mp4")
        if os.path.exists(dst):
            os.remove(dst)
        code, lines, progress = convert(tool, src, dst)
        leftovers = [f for f in os.listdir(work) if f.endswith(".part")]
        check(not leftovers, "left behind: %r" % leftovers)
        if "error" in case:
            check(code == 1 and lines[-2:] == ["error: " + lines[-2][7:], "unreadable"] and
                  lines[-2].startswith("error: " + case["error"]), "output %r, want %r" % (lines[-2:], case["error"]))
            check(not os.path.exists(dst), "a destination after a failure")
        elif code != 0 and case.get("either"):
            check(lines[-1] == "unreadable", "a broken file fails only as unreadable: %r" % lines[-2:])
            check(not os.path.exists(dst), "a destination after a failure")
        else:
            check(code == 0 and lines[-1] == "converted", "conversion: %r" % lines[-3:])
            if code == 0:
                check_converted(case, src, dst, lines, progress)
    for f in failures:
        print("FAIL", name, f)
    print("%s: %d failures" % (name, len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
