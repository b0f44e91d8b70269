#!/usr/bin/env python3
"""zelvorntray under Xvfb.

screens: ztraymsg posts progress 0, 40 and 100, a reboot notice and quit;
after each the popup's part of the screen (xwd) is checked:
- the window titled zelvorntrayUpdateWindow stands 124 x 40 at the bottom
  right; the bar's filled part grows with the percent;
- the screen matches, region by region, the reference that ztrayrender paints
  for the same messages with this build's painter (within a small tolerance);
- each text drawn alone and without clipping has ink, and all of it lies in
  its control's rectangle (so no text is missing, cut or misplaced), and the
  screen shows the control's colour there;
- nothing is drawn outside the shown controls and the border, and two screens
  differ only in the controls the message changed;
- a second start ends at once; quit ends the program and its window.
The screenshots and references are kept as PNGs in the output folder.

cancel: Escape (xdotool) on the popup ends it with "DeviceTray cancelled";
so does closing the window (WM_DELETE_WINDOW, as a window manager sends it).

usage: tray_screens.py screens|cancel ZELVORNTRAY ZTRAYMSG ZTRAYRENDER OUTDIR
Exits 77 (skipped) without xvfb-run, Xvfb, xwd or xwininfo (and xdotool for
cancel), or when no display opens."""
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
WHITE = (255, 255, 255)
BORDER = (0, 0, 0)
NAME_COLOUR = (0, 51, 153)
TEXT_COLOUR = (60, 65, 82)
BAR_FILL = (6, 176, 37)
BAR_FRAME = (188, 188, 188)
# The controls' rectangles in window coordinates; where they overlap, the
# earlier one names the pixel (client area plus the
# 1-pixel border), as the popup's layout gives them.
RECTS = {
    "name": (6, 5, 56, 12),
    "serial": (69, 7, 50, 9),
    "percent": (94, 22, 25, 12),
    "bar": (6, 24, 85, 10),
    "marquee": (9, 22, 113, 12),
}
ALIGN = {"name": "left", "serial": "left", "percent": "right"}
COLOURS = {"name": NAME_COLOUR, "serial": TEXT_COLOUR, "percent": TEXT_COLOUR, "marquee": TEXT_COLOUR,
           "bar": BAR_FRAME}
BAR_X, BAR_Y, BAR_W, BAR_H = RECTS["bar"]
# A pixel matches when no channel is further off than this; a region matches
# with at most MISMATCHES pixels off.
TOLERANCE = 40
MISMATCHES = 2
MARGIN = 16
MARQUEE_STEPS = 10
SERIAL = 1234
# (screen, messages posted to reach it, controls shown)
STATES = [
    ("start", [], {"name", "serial", "percent", "bar"}),
    ("progress-000", [("progress", SERIAL, 0)], {"name", "serial", "percent", "bar"}),
    ("progress-040", [("progress", SERIAL, 40)], {"name", "serial", "percent", "bar"}),
    ("progress-100", [("progress", SERIAL, 100)], {"name", "serial", "percent", "bar"}),
    ("reboot", [("reboot", SERIAL, 300000)], {"name", "serial", "marquee"}),
]
# Between two screens only these controls may change, and each must.
CHANGES = [
    ("start", "progress-000", {"serial"}),
    ("progress-000", "progress-040", {"bar", "percent"}),
    ("progress-040", "progress-100", {"bar", "percent"}),
    ("progress-100", "reboot", {"bar", "percent", "marquee"}),
]


def read_xwd(data, crop):
    """Rows of (r, g, b) of the crop (x, y, w, h) of a TrueColor ZPixmap xwd dump."""
    f = struct.unpack(">25I", data[:100])
    header, fmt = f[0], f[2]
    byte_order, bpp, stride = f[7], f[11], f[12]
    masks, ncolors = f[14:17], f[19]
    if fmt != 2 or bpp not in (24, 32):
        raise AssertionError("unexpected xwd format %d/%d bpp" % (fmt, bpp))
    pixels = data[header + 12 * ncolors:]
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    step = bpp // 8
    endian = "little" if byte_order == 0 else "big"
    x0, y0, w, h = crop
    rows = []
    for y in range(y0, y0 + h):
        line = pixels[y * stride + x0 * step:y * stride + (x0 + w) * step]
        row = []
        for x in range(w):
            v = int.from_bytes(line[x * step:x * step + step], endian)
            row.append(tuple((v & m) >> s for m, s in zip(masks, shifts)))
        rows.append(row)
    return rows


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    px = data[m.end():]
    return [[tuple(px[(y * w + x) * 3:(y * w + x) * 3 + 3]) for x in range(w)] for y in range(h)]


def write_png(path, rows):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
                  + chunk(b"IEND", b""))


def window_info():
    """(x, y, w, h, viewable, id) of the window titled TITLE, or None."""
    r = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    val = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", r.stdout)}
    wid = re.search(r"Window id: (0x[0-9a-fA-F]+)", r.stdout).group(1)
    return (val["Absolute upper-left X"], val["Absolute upper-left Y"], val["Width"], val["Height"],
            "IsViewable" in r.stdout, wid)


def popup_pixels(x, y):
    data = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout
    return read_xwd(data, (x, y, WIDTH, HEIGHT))


def off(a, b):
    return max(abs(p - q) for p, q in zip(a, b)) > TOLERANCE


def inside(rect, x, y):
    rx, ry, rw, rh = rect
    return rx <= x < rx + rw and ry <= y < ry + rh


def region_of(x, y, controls):
    # In the order of RECTS: where controls overlap, the first one counts.
    for c in RECTS:
        if c in controls and inside(RECTS[c], x, y):
            return c
    return "elsewhere"


def mismatches(a, b):
    """{region: pixels off} between two popup images."""
    out = {}
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if off(a[y][x], b[y][x]):
                r = region_of(x, y, RECTS)
                out[r] = out.get(r, 0) + 1
    return out


def matches(a, b):
    return all(n <= MISMATCHES for n in mismatches(a, b).values())


def bar_fill_columns(rows):
    mid = rows[BAR_Y + BAR_H // 2]
    return sum(1 for px in mid[BAR_X:BAR_X + BAR_W] if px == BAR_FILL)


def tinted(px, colour):
    """True when px is colour blended with white, at least a quarter of it
    (the ink of an antialiased glyph)."""
    c = [255 - v for v in colour]
    p = [255 - v for v in px]
    a = sum(x * y for x, y in zip(p, c)) / max(1, sum(x * x for x in c))
    return a >= 0.25 and all(abs(x - a * y) <= 12 for x, y in zip(p, c))


def check_layout(name, rows, shown):
    """Independent of the painter: the border is black, nothing lies outside
    the shown controls, and each shown control has its colour."""
    for y in range(HEIGHT):
        for x in range(WIDTH):
            px = rows[y][x]
            if x in (0, WIDTH - 1) or y in (0, HEIGHT - 1):
                assert px == BORDER, (name, "border", x, y, px)
            elif not any(inside(RECTS[c], x, y) for c in shown):
                assert px == WHITE, (name, "drawn outside the shown controls", x, y, px)
    for c in RECTS:
        rx, ry, rw, rh = RECTS[c]
        ink = [rows[y][x] for y in range(ry, ry + rh) for x in range(rx, rx + rw)]
        coloured = sum(1 for px in ink if tinted(px, COLOURS[c]))
        if c in shown:
            assert coloured >= 4, (name, c, "not shown in its colour", coloured)
        elif not any(inside(RECTS[o], x, y) for o in shown for y in range(ry, ry + rh)
                     for x in range(rx, rx + rw)):
            assert all(px == WHITE for px in ink), (name, c, "shown but should be hidden")


def check_solo(name, control, rows, shown):
    """A control painted alone without clipping: ink only inside its
    rectangle, and some ink when it is shown."""
    ink = [(x - MARGIN, y - MARGIN) for y, row in enumerate(rows) for x, px in enumerate(row) if off(px, WHITE)]
    if control not in shown:
        assert not ink, (name, control, "painted while hidden")
        return
    assert len(ink) >= 8, (name, control, "no text", len(ink))
    outside = [p for p in ink if not inside(RECTS[control], *p)]
    assert not outside, (name, control, "ink outside its rectangle (cut or misplaced)", outside[:5])
    rx, _, rw, _ = RECTS[control]
    if ALIGN.get(control) == "left":
        assert min(x for x, _ in ink) <= rx + 2, (name, control, "not at its left edge")
    elif ALIGN.get(control) == "right":
        assert max(x for x, _ in ink) >= rx + rw - 3, (name, control, "not at its right edge")


def wait_for(what, check, timeout=120.0, last=None):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what + (": " + last() if last else ""))
        time.sleep(0.05)


class Session:
    def __init__(self, tray, msg, outdir, tag, start=True):
        self.msg = msg
        self.outdir = outdir
        self.root = tempfile.mkdtemp(prefix="tray-", dir=outdir)
        self.trace = os.path.join(outdir, tag + "-trace.txt")
        if os.path.exists(self.trace):
            os.remove(self.trace)
        env = {k: v for k, v in os.environ.items() if k != "LSAN_OPTIONS"}
        env.update(ZELVORN_ROOT=self.root, ZELVORN_DEBUG_OUTPUT=self.trace)
        # The leak checker stays on: the programs carry the suppressions of
        # the toolkit's own allocations (see quiet_run).
        # No accessibility bus on a test display: GTK would wait for it at start.
        env["NO_AT_BRIDGE"] = "1"
        env["GTK_A11Y"] = "none"
        self.env = env
        self.tray = tray
        self.p = None
        if start:
            self.start()

    def start(self):
        self.p = subprocess.Popen([self.tray], env=self.env)

        def running(check):
            assert self.p.poll() is None, "zelvorntray ended (%s) before it was up" % self.p.returncode
            return check()
        wait_for("the message endpoint",
                 lambda: running(lambda: subprocess.run([self.msg, "find"], env=self.env).returncode == 0))
        self.info = wait_for("the mapped window",
                             lambda: running(lambda: (lambda g: g if g and g[4] else None)(window_info())))

    def post(self, *args):
        subprocess.run([self.msg] + [str(a) for a in args], env=self.env, check=True)

    def ended(self, timeout=120):
        assert self.p.wait(timeout=timeout) == 0
        assert window_info() is None, "the window outlived the program"
        assert subprocess.run([self.msg, "find"], env=self.env).returncode == 1, "the endpoint outlived it"
        with open(self.trace) as t:
            return t.read()

    def close(self):
        if self.p is not None and self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def quiet_run(command, env, expect_stderr=""):
    """Runs a GUI program as the README has it: the sanitizer build's leak
    checker on, without LSAN_OPTIONS (the programs carry their suppressions),
    and expects exit 0 with nothing on standard error but expect_stderr."""
    env = {k: v for k, v in env.items() if k != "LSAN_OPTIONS"}
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run
    assert ("LeakSanitizer" not in run.stderr and "Suppressions used" not in run.stderr
            and expect_stderr in run.stderr), run
    if not expect_stderr:
        assert run.stderr == "", run.stderr
    return run


def render_references(render, outdir, env):
    """ztrayrender's images for every state, the whole popup ("all") and each
    control alone: {(controls, image name): rows}. The reboot state has one
    image per marquee step, "reboot-0" ..."""
    refdir = os.path.join(outdir, "ref")
    os.makedirs(refdir, exist_ok=True)
    # Its own popup model would write to the program's trace.
    env = {k: v for k, v in env.items() if k != "ZELVORN_DEBUG_OUTPUT"}
    plan = []  # a message (tuple) or an image name (str)
    for name, messages, _ in STATES:
        plan += messages
        count = MARQUEE_STEPS if name == "reboot" else 1
        for k in range(count):
            if k:
                plan.append(("wait", 300))
            plan.append(name if count == 1 else "%s-%d" % (name, k))
    images = {}
    for controls in ["all"] + list(RECTS):
        args = [] if controls == "all" else ["--only", controls, "--no-clip", "--margin", str(MARGIN)]
        path = lambda n: os.path.join(refdir, "%s-%s.ppm" % (controls, n))
        for step in plan:
            args += ["write", path(step)] if isinstance(step, str) else [str(a) for a in step]
        quiet_run([render] + args, env)
        for n in (step for step in plan if isinstance(step, str)):
            images[(controls, n)] = read_ppm(path(n))
            if controls == "all":
                write_png(os.path.join(refdir, n + ".png"), images[(controls, n)])
    return images


def variants_of(refs, name, controls="all"):
    return [n for (c, n) in refs if c == controls and (n == name or n.startswith(name + "-"))]


def screens(tray, msg, render, outdir):
    # The references and their checks come before the popup starts: the
    # popup ends by itself after its idle time, however long they take.
    s = Session(tray, msg, outdir, "screens", start=False)
    try:
        refs = render_references(render, outdir, s.env)
        for name, _, shown in STATES:
            for v in variants_of(refs, name):
                for c in RECTS:
                    check_solo(v, c, refs[(c, v)], shown)
                check_layout(v + " (reference)", refs[("all", v)], shown)

        s.start()
        x, y, w, h, _, _ = s.info
        assert (w, h) == (WIDTH, HEIGHT), s.info
        assert (x, y) == (SCREEN[0] - WIDTH - 5, SCREEN[1] - HEIGHT - 5), s.info

        # A second start leaves the running popup alone and ends at once.
        second = quiet_run([tray], s.env, expect_stderr="open already")
        assert s.p.poll() is None and window_info() == s.info

        screen = {}
        for name, messages, shown in STATES:
            for m in messages:
                s.post(*m)
            variants = [refs[("all", n)] for n in variants_of(refs, name)]
            last = {}

            def shot():
                last["rows"] = popup_pixels(x, y)
                return last["rows"] if any(matches(last["rows"], v) for v in variants) else None

            try:
                rows = wait_for(name + " as the reference shows it", shot,
                                last=lambda: str(min((mismatches(last["rows"], v) for v in variants),
                                                     key=lambda d: sum(d.values()))))
            finally:
                if "rows" in last:
                    write_png(os.path.join(outdir, name + ".png"), last["rows"])
            screen[name] = rows

        # Everything is on record: the popup may go before the comparisons.
        s.post("quit", SERIAL)
        trace = s.ended()
        write_png(os.path.join(outdir, "after-quit.png"), popup_pixels(x, y))
        for line in ("zelvorntray: DeviceTray start", "zelvorntray: Update (SN:0001234) -->   0%",
                     "zelvorntray: Update (SN:0001234) -->  40%", "zelvorntray: Update (SN:0001234) --> 100%",
                     "zelvorntray: Reboot", "zelvorntray: DeviceTray update quit"):
            assert line in trace, (line, trace)
        assert "DeviceTray cancelled" not in trace, trace

        for name, _, shown in STATES:
            check_layout(name, screen[name], shown)
        filled = [bar_fill_columns(screen[n]) for n in ("progress-000", "progress-040", "progress-100")]
        assert filled == [0, (BAR_W - 2) * 40 // 100, BAR_W - 2], filled

        for a, b, changed in CHANGES:
            # The marquee stands where the bar and the percent stood.
            if "marquee" in changed:
                diff = {}
                for yy in range(HEIGHT):
                    for xx in range(WIDTH):
                        if off(screen[a][yy][xx], screen[b][yy][xx]):
                            r = region_of(xx, yy, {"name", "serial"})
                            diff[r] = diff.get(r, 0) + 1
                assert set(diff) == {"elsewhere"}, (a, b, diff)
                continue
            diff = mismatches(screen[a], screen[b])
            assert set(diff) == changed, (a, b, "changed", diff, "expected", changed)
    finally:
        s.close()
    print("ok: screenshots in", outdir)
    return 0


def send_delete_window(wid):
    """Asks the window to close, as a window manager does: a WM_PROTOCOLS
    client message with WM_DELETE_WINDOW (Xlib through ctypes)."""
    import ctypes
    import ctypes.util

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    assert dpy, "no display"
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    assert x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev)) != 0
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def cancel(tray, msg, outdir):
    # Escape on the focused popup is its Cancel.
    s = Session(tray, msg, outdir, "cancel-escape")
    try:
        s.post("progress", SERIAL, 40)
        wid = s.info[5]

        def escape():
            subprocess.run(["xdotool", "windowfocus", wid], capture_output=True)
            subprocess.run(["xdotool", "key", "Escape"], capture_output=True)
            try:
                s.p.wait(timeout=0.5)
            except subprocess.TimeoutExpired:
                return False
            return True

        wait_for("the end after Escape", escape)
        trace = s.ended()
        assert "zelvorntray: DeviceTray cancelled" in trace, trace
        assert "DeviceTray update quit" not in trace, trace
    finally:
        s.close()

    # Closing the window (what a window manager's close sends) too.
    s = Session(tray, msg, outdir, "cancel-close")
    try:
        send_delete_window(int(s.info[5], 16))
        trace = s.ended()
        assert "zelvorntray: DeviceTray cancelled" in trace, trace
    finally:
        s.close()
    print("ok: cancelled")
    return 0


def run(mode, tray, msg, render, outdir):
    if subprocess.run(["xwd", "-root", "-silent"], capture_output=True).returncode != 0:
        print("skipped: no display")
        return SKIP
    os.makedirs(outdir, exist_ok=True)
    return screens(tray, msg, render, outdir) if mode == "screens" else cancel(tray, msg, outdir)


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in ("screens", "cancel"):
        print(__doc__)
        return 2
    if os.environ.get("ZV_TRAY_UNDER_XVFB") != "1":
        tools = ["xvfb-run", "Xvfb", "xwd", "xwininfo"] + (["xdotool"] if sys.argv[1] == "cancel" else [])
        missing = [t for t in tools if not shutil.which(t)]
        if missing:
            print("skipped: missing " + ", ".join(missing))
            return SKIP
        env = dict(os.environ, ZV_TRAY_UNDER_XVFB="1")
        # xvfb-run hands its authority file (in TMPDIR) to Xvfb unquoted.
        if any(c.isspace() for c in tempfile.gettempdir()):
            env["TMPDIR"] = "/tmp"
        return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 %dx%dx24" % SCREEN, sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode
    return run(*sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
