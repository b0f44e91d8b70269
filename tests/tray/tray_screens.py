#!/usr/bin/env python3
"""zelvorntray under Xvfb: ztraymsg posts progress 0, 40 and 100, a reboot
notice and quit; after each a screenshot of the root window is taken with
xwd and checked: the window titled zelvorntrayUpdateWindow stands 124 x 40 at
the bottom right, the bar's filled part grows with the percent, the reboot
notice hides the bar, and quit ends the program. The popup's part of each
screenshot is kept as a PNG in the output folder.

usage: tray_screens.py ZELVORNTRAY ZTRAYMSG OUTDIR
Exits 77 (skipped) without xvfb-run, Xvfb or xwd, or when no display opens."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
TITLE = "zelvorntrayUpdateWindow"
SCREEN = (1024, 768)
WIDTH, HEIGHT = 124, 40
# The bar in window coordinates (client area plus the 1-pixel border).
BAR_X, BAR_Y, BAR_W, BAR_H = 6, 24, 85, 10
BAR_FILL = (6, 176, 37)
BAR_FRAME = (188, 188, 188)


def read_xwd(data):
    """(width, height, rows of (r, g, b)) of a TrueColor ZPixmap xwd dump."""
    f = struct.unpack(">25I", data[:100])
    header, fmt, width, height = f[0], f[2], f[4], f[5]
    byte_order, bpp, stride = f[7], f[11], f[12]
    masks, ncolors = f[14:17], f[19]
    if fmt != 2 or bpp not in (24, 32):
        raise AssertionError("unexpected xwd format %d/%d bpp" % (fmt, bpp))
    pixels = data[header + 12 * ncolors:]
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    step = bpp // 8
    endian = "little" if byte_order == 0 else "big"
    rows = []
    for y in range(height):
        line = pixels[y * stride:y * stride + width * step]
        row = []
        for x in range(width):
            v = int.from_bytes(line[x * step:x * step + step], endian)
            row.append(tuple((v & m) >> s for m, s in zip(masks, shifts)))
        rows.append(row)
    return width, height, rows


def write_png(path, rows):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
                  + chunk(b"IEND", b""))


def geometry():
    """(x, y, w, h, viewable) of the window titled TITLE, or None."""
    r = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    val = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", r.stdout)}
    return (val["Absolute upper-left X"], val["Absolute upper-left Y"], val["Width"], val["Height"],
            "IsViewable" in r.stdout)


def popup_pixels(x, y):
    data = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout
    _, _, rows = read_xwd(data)
    return [row[x:x + WIDTH] for row in rows[y:y + HEIGHT]]


def bar_fill_columns(rows):
    mid = rows[BAR_Y + BAR_H // 2]
    return sum(1 for px in mid[BAR_X:BAR_X + BAR_W] if px == BAR_FILL)


def bar_frame_pixels(rows):
    return sum(1 for row in rows[BAR_Y:BAR_Y + BAR_H] for px in row[BAR_X:BAR_X + BAR_W] if px == BAR_FRAME)


def wait_for(what, check, timeout=60.0):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def run(tray, msg, outdir):
    if subprocess.run(["xwd", "-root", "-silent"], capture_output=True).returncode != 0:
        print("skipped: no display")
        return SKIP
    os.makedirs(outdir, exist_ok=True)
    root = tempfile.mkdtemp(prefix="tray-", dir=outdir)
    env = dict(os.environ, ZELVORN_ROOT=root, ZELVORN_DEBUG_OUTPUT=os.path.join(outdir, "trace.txt"))
    # GTK keeps its caches until the process ends; they are not leaks of ours.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    # No accessibility bus on a test display: GTK would wait for it at start.
    env["NO_AT_BRIDGE"] = "1"
    env["GTK_A11Y"] = "none"
    if os.path.exists(os.path.join(outdir, "trace.txt")):
        os.remove(os.path.join(outdir, "trace.txt"))

    def post(*args):
        subprocess.run([msg] + [str(a) for a in args], env=env, check=True)

    p = subprocess.Popen([tray], env=env)
    try:
        wait_for("the message endpoint", lambda: subprocess.run([msg, "find"], env=env).returncode == 0)
        g = wait_for("the mapped window", lambda: (lambda g: g if g and g[4] else None)(geometry()))
        x, y, w, h, _ = g
        assert (w, h) == (WIDTH, HEIGHT), g
        assert (x, y) == (SCREEN[0] - WIDTH - 5, SCREEN[1] - HEIGHT - 5), g

        def shot(name, check):
            rows = wait_for(name, lambda: (lambda r: r if check(r) else None)(popup_pixels(x, y)))
            write_png(os.path.join(outdir, name + ".png"), rows)
            return rows

        filled = []
        for percent in (0, 40, 100):
            post("progress", 1234, percent)
            want = (BAR_W - 2) * percent // 100
            rows = shot("progress-%03d" % percent, lambda r, want=want: bar_fill_columns(r) == want)
            filled.append(bar_fill_columns(rows))
            assert any(px != (255, 255, 255) for row in rows[3:15] for px in row[5:60]), "no name text"
        assert filled[0] < filled[1] < filled[2], filled

        post("reboot", 1234, 20000)
        shot("reboot", lambda r: bar_frame_pixels(r) == 0 and bar_fill_columns(r) == 0)

        post("quit", 1234)
        assert p.wait(timeout=10) == 0
        assert geometry() is None, "the window outlived the program"
        write_png(os.path.join(outdir, "after-quit.png"), popup_pixels(x, y))
        with open(os.path.join(outdir, "trace.txt")) as t:
            trace = t.read()
        for line in ("zelvorntray: DeviceTray start", "zelvorntray: Update (SN:0001234) --> 100%",
                     "zelvorntray: Reboot", "zelvorntray: DeviceTray update quit"):
            assert line in trace, (line, trace)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("ok: screenshots in", outdir)
    return 0


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    if os.environ.get("ZV_TRAY_UNDER_XVFB") != "1":
        if not all(shutil.which(t) for t in ("xvfb-run", "Xvfb", "xwd", "xwininfo")):
            print("skipped: xvfb-run, Xvfb, xwd or xwininfo missing")
            return SKIP
        env = dict(os.environ, ZV_TRAY_UNDER_XVFB="1")
        return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 %dx%dx24" % SCREEN, sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode
    return run(*sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
