#!/usr/bin/python3
"""Reads the fixtures of make_media.sh with videoconv_tool and with independent readers
(file for the container, ffprobe for the sample-entry tags and H.264 profiles, mkvinfo for
the EBML DocType, ffprobe's trace for the order of the top-level boxes) and checks that
they agree, and that the decision is the expected one.

    check_media.py VIDEOCONV_TOOL MEDIA_DIR
"""
import json
import os
import re
import subprocess
import sys

# name: (what file(1) says, needs conversion)
FIXTURES = {
    "high_aac_tail.mp4": ("ISO Media", "no"),
    "baseline.mp4": ("ISO Media", "no"),
    "high10.mp4": ("ISO Media", "yes"),
    "hevc_hvc1.mp4": ("ISO Media", "yes"),
    "hevc_hev1.mp4": ("ISO Media", "yes"),
    "prores.mov": ("Apple QuickTime", "yes"),
    "ac3.mp4": ("ISO Media", "yes"),
    "opus.mp4": ("ISO Media", "no"),
    "mp3.mov": ("Apple QuickTime", "no"),
    "two_video.mp4": ("ISO Media", "no"),
    "no_sound.mp4": ("ISO Media", "no"),
    "clip.webm": ("WebM", "no"),
    "clip.mkv": ("Matroska", "no"),
    "clip.avi": ("AVI", "no"),
    "clip.asf": ("Microsoft ASF", "no"),
}
KIND_BY_FILE = {"ISO Media": "mp4", "Apple QuickTime": "mp4", "WebM": "webm", "Matroska": "matroska",
                "AVI": "avi", "Microsoft ASF": "asf"}
PROFILES = {"Baseline": 66, "Constrained Baseline": 66, "Main": 77, "High": 100, "High 10": 110,
            "High 4:2:2": 122, "High 4:4:4 Predictive": 244}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=False).stdout


def look(tool, path):
    out = run(tool, "look", path)
    facts = {}
    for line in out.splitlines():
        key, _, value = line.partition(": ")
        facts[key] = value
    return facts, out


def streams(path):
    return json.loads(run("ffprobe", "-v", "error", "-show_streams", "-of", "json", path))["streams"]


def chosen(kind, all_streams):
    """The stream the reader should pick: the default-disposition one of the kind, else the first."""
    of_kind = [s for s in all_streams if s["codec_type"] == kind]
    for s in of_kind:
        if s.get("disposition", {}).get("default"):
            return s
    return of_kind[0] if of_kind else None


def track_line(stream):
    if stream is None:
        return "none"
    profile = PROFILES.get(stream.get("profile"), 0) if stream["codec_name"] == "h264" else 0
    return "%s profile %d" % (stream["codec_tag_string"], profile)


def top_boxes(path):
    trace = subprocess.run(["ffprobe", "-v", "trace", path], capture_output=True, text=True).stderr
    return [m for m in re.findall(r"type:'(\w{4})' parent:'root'", trace)]


def main():
    tool, media = sys.argv[1], sys.argv[2]
    for name, (file_says, needs) in FIXTURES.items():
        path = os.path.join(media, name)
        facts, out = look(tool, path)
        described = run("file", "-b", path)
        check(file_says in described, "%s: file(1) says %r" % (name, described))
        check(facts.get("kind") == KIND_BY_FILE[file_says], "%s: kind %r, file(1) %r" % (name, facts.get("kind"), described))
        check(facts.get("needs conversion") == needs, "%s: decision %r, want %r\n%s" % (name, facts.get("needs conversion"), needs, out))
        if facts.get("kind") == "mp4":
            s = streams(path)
            for kind in ("video", "audio"):
                got = facts.get(kind, "").replace(" disabled", "")
                want = track_line(chosen(kind, s))
                check(got == want, "%s: %s %r, ffprobe %r" % (name, kind, got, want))
        if facts.get("kind") in ("webm", "matroska"):
            m = re.search(r"Document type: (\w+)", run("mkvinfo", path))
            check(m is not None and facts.get("doctype") == m.group(1),
                  "%s: doctype %r, mkvinfo %r" % (name, facts.get("doctype"), m and m.group(1)))
    # The index sits after the media data in one fixture and before it in another; the
    # decision is the same for both.
    tail, head = top_boxes(os.path.join(media, "high_aac_tail.mp4")), top_boxes(os.path.join(media, "no_sound.mp4"))
    check("mdat" in tail and tail.index("mdat") < tail.index("moov"), "high_aac_tail.mp4 boxes %r" % tail)
    check("mdat" in head and head.index("moov") < head.index("mdat"), "no_sound.mp4 boxes %r" % head)
    for f in failures:
        print("FAIL", f)
    print("%d fixtures, %d failures" % (len(FIXTURES), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
