#!/usr/bin/env python3
"""Builds, signs and tars app bundles for the updater's tests, independently of the client's
own code: one good bundle and one of each way a bundle, its archive, its signatures or its
feed entry can be wrong.

  sign_bundle.py OUTDIR VERSION ARCH [--program FILE] [--key FILE]

writes OUTDIR/<case>.tar.gz and OUTDIR/cases.json:
  {"public_key": base64, "identifier": ..., "cases": {name: {"file": ..., "asset": {...}}}}
where each asset is the feed entry without its "url" (the test serves the file). With
--program only the good case is made, with FILE as its bin/orvy. With --key the release key is
the one kept in FILE (its raw 32 private bytes), made and kept there when FILE does not exist:
several releases of one run signed by one key.
"""
import base64
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

IDENTIFIER = "se.quillmoor.orvy"


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def manifest(root):
    files, links = [], []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if rel in ("manifest.json", "manifest.sig"):
                continue
            if os.path.islink(full):
                links.append({"path": rel, "target": os.readlink(full)})
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                files.append({"path": rel, "sha256": digest, "mode": os.lstat(full).st_mode & 0o7777})
    files.sort(key=lambda e: e["path"])
    links.sort(key=lambda e: e["path"])
    return json.dumps({"files": files, "links": links}, separators=(",", ":")).encode()


def sign_tree(root, key):
    data = manifest(root)
    with open(os.path.join(root, "manifest.json"), "wb") as f:
        f.write(data)
    with open(os.path.join(root, "manifest.sig"), "w") as f:
        f.write(base64.b64encode(key.sign(data)).decode() + "\n")


def make_bundle(root, version, identifier=IDENTIFIER, program=None):
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "lib"))
    if program:
        shutil.copyfile(program, os.path.join(root, "bin", "orvy"))
    else:
        with open(os.path.join(root, "bin", "orvy"), "wb") as f:
            f.write(b"#!/bin/sh\necho orvy " + version.encode() + b"\n")
    os.chmod(os.path.join(root, "bin", "orvy"), 0o755)
    with open(os.path.join(root, "lib", "libextra.so.1"), "wb") as f:
        f.write(b"\x7fELF not really " * 100)
    os.chmod(os.path.join(root, "lib", "libextra.so.1"), 0o644)
    os.symlink("libextra.so.1", os.path.join(root, "lib", "libextra.so"))
    with open(os.path.join(root, "bundle.json"), "w") as f:
        json.dump({"identifier": identifier, "version": version}, f)
    os.chmod(os.path.join(root, "bundle.json"), 0o644)


def feed_message(asset, version):
    return ("orvy release\nversion %s\nplatform %s\nkind %s\narch %s\nsize %d\nsha256 %s\n" % (
        version, asset["platform"], asset["kind"], asset.get("arch", ""), asset["size_bytes"],
        asset["sha256"].lower())).encode()


def tar_tree(path, root, extra=None):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        tar.add(root, arcname="Orvy")
        for info, data in extra or []:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


def entry(name, kind=tarfile.REGTYPE, mode=0o644, data=b"", linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = linkname
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, (data if kind == tarfile.REGTYPE else None)


def main():
    out, version, arch = sys.argv[1], sys.argv[2], sys.argv[3]
    options = dict(zip(sys.argv[4::2], sys.argv[5::2]))
    program = options.get("--program")
    key, other = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
    if "--key" in options:
        if os.path.exists(options["--key"]):
            with open(options["--key"], "rb") as f:
                key = Ed25519PrivateKey.from_private_bytes(f.read())
        else:
            with open(options["--key"], "wb") as f:
                f.write(key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                          serialization.NoEncryption()))
    work = os.path.join(out, "trees")
    cases = {}

    def case(name, tweak_tree=None, sign_key=key, extra=None, tweak_asset=None, bundle_version=version,
             identifier=IDENTIFIER, after_sign=None):
        root = os.path.join(work, name)
        make_bundle(root, bundle_version, identifier, program)
        if tweak_tree:
            tweak_tree(root)
        sign_tree(root, sign_key)
        if after_sign:
            after_sign(root)
        path = os.path.join(out, name + ".tar.gz")
        tar_tree(path, root, extra)
        with open(path, "rb") as f:
            data = f.read()
        asset = {"platform": "linux", "kind": "tar.gz", "arch": arch, "size_bytes": len(data),
                 "sha256": hashlib.sha256(data).hexdigest()}
        asset["signature"] = base64.b64encode(key.sign(feed_message(asset, version))).decode()
        if tweak_asset:
            tweak_asset(asset)
        cases[name] = {"file": name + ".tar.gz", "asset": asset}

    def write(rel, data=b"changed", mode=None):
        def go(root):
            p = os.path.join(root, rel)
            with open(p, "wb") as f:
                f.write(data)
            if mode is not None:
                os.chmod(p, mode)
        return go

    def resign(asset, by):
        asset["signature"] = base64.b64encode(by.sign(feed_message(asset, version))).decode()

    case("good")
    if not program:
        # the bundle changed after signing
        case("file_changed", after_sign=write("bin/orvy", b"#!/bin/sh\necho evil\n", 0o755))
        case("file_added", after_sign=write("lib/added.so", b"new", 0o644))
        case("file_removed", after_sign=lambda r: os.remove(os.path.join(r, "lib", "libextra.so.1")))
        case("mode_changed", after_sign=lambda r: os.chmod(os.path.join(r, "bin", "orvy"), 0o644))
        # signed, yet refused
        case("link_absolute", tweak_tree=lambda r: os.symlink("/etc/passwd", os.path.join(r, "lib", "passwd")))
        case("link_up", tweak_tree=lambda r: os.symlink("../../x", os.path.join(r, "lib", "up")))
        case("other_identifier", identifier="se.example.other")
        case("other_version", bundle_version="0.9.8")
        # the archive
        case("entry_dotdot", extra=[entry("../x", data=b"x")])
        case("entry_absolute", extra=[entry("/abs", data=b"x")])
        case("hard_link", extra=[entry("Orvy/bin/hard", kind=tarfile.LNKTYPE, linkname="Orvy/bundle.json")])
        case("fifo", extra=[entry("Orvy/bin/fifo", kind=tarfile.FIFOTYPE)])
        case("setuid", extra=[entry("Orvy/bin/helper", mode=0o4755, data=b"#!/bin/sh\n")])
        # signatures
        case("manifest_other_key", sign_key=other)
        case("manifest_sig_missing", after_sign=lambda r: os.remove(os.path.join(r, "manifest.sig")))
        case("feed_sig_empty", tweak_asset=lambda a: a.update(signature=""))
        case("feed_sig_short", tweak_asset=lambda a: a.update(signature=base64.b64encode(b"\1" * 63).decode()))
        case("feed_sig_other_key", tweak_asset=lambda a: resign(a, other))
        # the feed against the download
        case("sha_63_digits", tweak_asset=lambda a: a.update(sha256=a["sha256"][:63]))
        case("one_byte_more", tweak_asset=lambda a: (a.update(size_bytes=a["size_bytes"] - 1), resign(a, key)))
        case("wrong_digest", tweak_asset=lambda a: (a.update(sha256=hashlib.sha256(b"x").hexdigest()), resign(a, key)))
        # signed and whole, but its program cannot run here or says something else
        loader = (b"#!/bin/sh\necho 'orvy: error while loading shared libraries: libnotthere.so.9: "
                  b"cannot open shared object file' >&2\nexit 127\n")
        case("no_load", tweak_tree=write("bin/orvy", loader, 0o755))
        case("says_other", tweak_tree=write("bin/orvy", b"#!/bin/sh\necho orvy 0.9.6\n", 0o755))
        case("hangs", tweak_tree=write("bin/orvy", b"#!/bin/sh\nsleep 60 &\nwait\n", 0o755))

    shutil.rmtree(work)
    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump({"public_key": base64.b64encode(raw_public(key)).decode(), "identifier": IDENTIFIER,
                   "cases": cases}, f, indent=1)


if __name__ == "__main__":
    main()
