#!/usr/bin/env python3
"""Writes small release archives for the update-archive fuzz target to start from: gzip'd
tar files of each shape the unpacker meets (a bundle, links in and out, hard links,
devices, FIFOs, setuid, "..", absolute paths, long PAX names, a name given twice, empty,
cut and uncompressed archives).

  archive_seeds.py OUTDIR
"""
import gzip
import io
import os
import sys
import tarfile


def entry(name, kind=tarfile.REGTYPE, mode=0o644, data=b"", linkname="", pax=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = linkname
    info.mtime = 1700000000
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    if pax:
        info.pax_headers = pax
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def archive(entries, fmt=tarfile.PAX_FORMAT):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as tar:
        for info, data in entries:
            tar.addfile(info, data)
    return gzip.compress(raw.getvalue(), mtime=0)


def bundle():
    return [
        entry("Orvy", tarfile.DIRTYPE, 0o755),
        entry("Orvy/bin", tarfile.DIRTYPE, 0o755),
        entry("Orvy/bin/orvy", mode=0o755, data=b"#!/bin/sh\necho orvy 0.9.7\n"),
        entry("Orvy/lib", tarfile.DIRTYPE, 0o755),
        entry("Orvy/lib/libextra.so.1", data=b"\x7fELF" + b"\0" * 60),
        entry("Orvy/lib/libextra.so", tarfile.SYMTYPE, 0o777, linkname="libextra.so.1"),
        entry("Orvy/bundle.json", data=b'{"identifier":"se.quillmoor.orvy","version":"0.9.7"}'),
        entry("Orvy/manifest.json", data=b'{"files":[],"links":[]}'),
        entry("Orvy/manifest.sig", data=b"AAAA\n"),
    ]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "bundle": archive(bundle()),
        "bundle_gnu": archive(bundle(), tarfile.GNU_FORMAT),
        "bundle_ustar": archive(bundle(), tarfile.USTAR_FORMAT),
        "empty": archive([]),
        "link_inside_up": archive([entry("Orvy/lib/a", tarfile.SYMTYPE, linkname="../bin/orvy")]),
        "link_absolute": archive([entry("Orvy/lib/passwd", tarfile.SYMTYPE, linkname="/etc/passwd")]),
        "link_escapes": archive([entry("Orvy/lib/up", tarfile.SYMTYPE, linkname="../../../x")]),
        "link_then_file": archive([entry("Orvy/l", tarfile.SYMTYPE, linkname="."),
                                   entry("Orvy/l/f", data=b"through the link")]),
        "hard_link": archive([entry("Orvy/a", data=b"a"), entry("Orvy/b", tarfile.LNKTYPE, linkname="Orvy/a")]),
        "fifo": archive([entry("Orvy/fifo", tarfile.FIFOTYPE)]),
        "devices": archive([entry("Orvy/chr", tarfile.CHRTYPE), entry("Orvy/blk", tarfile.BLKTYPE)]),
        "setuid": archive([entry("Orvy/helper", mode=0o4755, data=b"#!/bin/sh\n"),
                           entry("Orvy/group", mode=0o2755, data=b"#!/bin/sh\n")]),
        "dotdot": archive([entry("../x", data=b"x"), entry("Orvy/../../y", data=b"y")]),
        "absolute": archive([entry("/abs", data=b"x")]),
        "odd_modes": archive([entry("Orvy/w", mode=0o777, data=b"w"), entry("Orvy/d", tarfile.DIRTYPE, 0o700),
                              entry("Orvy/d/x", mode=0o000, data=b"x")]),
        "long_pax_name": archive([entry("Orvy/" + "n" * 200, data=b"long"),
                                  entry("Orvy/p", data=b"p", pax={"path": "Orvy/from-pax", "mtime": "1.5"})]),
        "same_name_twice": archive([entry("Orvy/x", data=b"first"), entry("Orvy/x", data=b"second"),
                                    entry("Orvy/x", tarfile.DIRTYPE, 0o755)]),
    }
    whole = seeds["bundle"]
    seeds["cut_short"] = whole[: len(whole) // 2]
    seeds["plain_tar"] = gzip.decompress(whole)
    for name, data in seeds.items():
        with open(os.path.join(out, name + ".tar.gz"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
