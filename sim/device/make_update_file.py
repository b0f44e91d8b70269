#!/usr/bin/env python3
"""Writes a test system image or software package for the simulated device:
a header line with what the file brings and the SHA-256 of the payload,
then the payload (a repeated byte pattern of --size bytes).

  make_update_file.py image VERSION OUT [--size N] [--corrupt]
  make_update_file.py package MODULE VERSION OUT [--size N] [--corrupt]
"""
import argparse
import hashlib


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("kind", choices=("image", "package"))
    p.add_argument("names", nargs="+", help="VERSION OUT, or MODULE VERSION OUT")
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--corrupt", action="store_true", help="a checksum that does not fit")
    a = p.parse_args()
    want = 2 if a.kind == "image" else 3
    if len(a.names) != want:
        p.error("%s needs %d names" % (a.kind, want))
    *ident, out = a.names
    pattern = bytes(range(256))

    def chunks():
        left = a.size
        while left > 0:
            n = min(left, 1 << 20)
            yield (pattern * (n // 256 + 1))[:n]
            left -= n

    h = hashlib.sha256()
    for c in chunks():  # the header carries the hash: hash first, then write
        h.update(c)
    digest = h.hexdigest()[::-1] if a.corrupt else h.hexdigest()
    tag = "ZELVORN-IMAGE" if a.kind == "image" else "ZELVORN-PACKAGE"
    with open(out, "wb") as f:
        f.write(("%s %s %s\n" % (tag, " ".join(ident), digest)).encode("latin-1"))
        for c in chunks():
            f.write(c)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
