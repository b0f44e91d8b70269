#!/usr/bin/env python3
"""End to end: updates through the exported functions. zlocate drives
libzelvornlocate.so in a private network namespace against a simulated
device with its web interface; the Module Versions entries are written with
the registry stand-in; a recorder stands in for the tray window and takes
every message posted to it.

An image update (upload, reboot, version check, module upload) with rising
percentages, a module-only update, a failed upload, a stalled upload that
the abort timer stops, a device that does not come back within its reboot
time-out, each ending in the Parts' status and texts; a thread that is used
again after each failure; an unlock during an upload; two devices at once,
one of whose uploads stalls."""
import hashlib
import json
import os
import shlex
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nsharness import BIN, SETTINGS, SIM, run_in_namespace, sh, wait_for  # noqa: E402
from e2e_locate import Locate, control as device_control, devices  # noqa: E402

ENTRIES = r"HKLM\SOFTWARE\Tessan Brannoc GmbH\Zelvorn\Module Versions"
SERIAL = "00000001"
WM_PROGRESS, WM_REBOOT, WM_QUIT = 1025, 1026, 1028


def control(path, **changes):
    """The web interface's faults: the ones not named are switched off."""
    faults = {"upload_rate": 0, "upload_slow_ms": 0, "write_ms": 2000, "upload_fail": False,
              "upload_stall_after": 0}
    faults.update(changes)
    device_control(path, **faults)


class TrayRecorder:
    """The tray window "zelvorntrayUpdateWindow": an owner-only datagram
    endpoint in the runtime folder; each message is its number, wParam and
    lParam (32, 64 and 64 bits, little-endian)."""

    def __init__(self, root):
        folder = os.path.join(root, "run", "mailslot")
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, "window.zelvorntrayupdatewindow")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o600)
        self.messages = []
        self.lock = threading.Lock()
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            data = self.sock.recv(64)
            if len(data) == 20:
                with self.lock:
                    self.messages.append(struct.unpack("<Iqq", data))

    def since(self, n):
        with self.lock:
            return list(self.messages[n:])

    def count(self):
        with self.lock:
            return len(self.messages)


def image_file(folder, version, size):
    payload = os.urandom(size)
    path = os.path.join(folder, "image-%s.bin" % version)
    with open(path, "wb") as f:
        f.write(b"ZELVORN-IMAGE %s %s\n" % (version.encode(), hashlib.sha256(payload).hexdigest().encode()))
        f.write(payload)
    return path


def package_file(folder, module, version, size=2000000):
    payload = os.urandom(size)
    path = os.path.join(folder, "package-%s-%s.bin" % (module, version))
    with open(path, "wb") as f:
        f.write(b"ZELVORN-PACKAGE %s %s %s\n" % (module.encode(), version.encode(),
                                                 hashlib.sha256(payload).hexdigest().encode()))
        f.write(payload)
    return path


def entry(e, module, version, image_version, image_path, module_path, boot_timeout=15000, mode=None):
    key = ENTRIES + "\\" + module + "\\" + version
    texts = (("Image File", image_path), ("Image Version", image_version), ("Module Name", module),
             ("Module File", module_path), ("Module Version", version))
    for name, value in texts:
        e.zreg("add", key, "/v", name, "/t", "REG_SZ", "/d", value)
    for name, value in (("Image Boot Timeout", boot_timeout), ("Update Timeout Default", 5000),
                        ("Update Timeout Image", 120000), ("Update Timeout Module", 30000)):
        e.zreg("add", key, "/v", name, "/t", "REG_DWORD", "/d", str(value))
    if mode is not None:
        e.zreg("add", key, "/ve", "/t", "REG_SZ", "/d", mode, "/f")


class Update:
    """One update through RequestModules, followed by UpdateStatus until it
    is over: the final code and what the polls saw."""

    def __init__(self, z, module, version, timeout=90, serial=SERIAL):
        code, out = z("request %s %s %s" % (serial, module, version))
        self.request = code
        self.request_out = out
        self.polls = []
        if code != 2:
            self.status = code
            return
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            code, out = z("status %s" % serial)
            fields = dict(w.split("=", 1) for w in shlex.split(out[0]))
            self.polls.append((code, int(fields["percent"]), fields["text"]))
            if code != 2:
                break
            time.sleep(0.1)
        self.status = code

    def texts(self):
        return [t for _, _, t in self.polls]

    def percents(self, text):
        return [p for _, p, t in self.polls if t == text]


def error_text(z):
    code, out = z("error")
    return out[0][len("error: "):] if code == 0 else ""


def update_settings(e, **changes):
    """Quick discovery and reboot timings (`changes` by value name with '_'
    for ' '), and zelvornapp for Initialize to start; the folder for the
    update files."""
    sh("ip", "link", "set", "lo", "up")
    values = {"Time Request": 300, "Time Master": 3000, "Time Response Valid": 1500,
              "Time Network Changes": 200, "Time Multicast Request Allowed": 4000,
              "Time Init Wait": 300, "DebugView": 1,
              "Time After Reboot Command": 300, "Time After Network Switched Off": 1500,
              "Time After Network Reconnect": 200, "Time Update Step Abort": 4000,
              # While an image is written a pass of the device thread takes a
              # second plus the progress poll, which the simulator under a
              # running upload answers slowly.
              "Time Lock Sign Device": 6000}
    values.update({name.replace("_", " "): value for name, value in changes.items()})
    for name, value in values.items():
        e.setting(name, value)
    e.zreg("add", SETTINGS, "/v", "zelvornapp", "/t", "REG_SZ", "/d", os.path.join(BIN, "zelvornapp"))
    files = os.path.join(e.root, "files")
    os.makedirs(files)
    return files


def scenario(e):
    files = update_settings(e)
    # The tray program: a script that notes each start.
    started = os.path.join(e.root, "tray-started.txt")
    tray = os.path.join(files, "zelvorntray.sh")
    with open(tray, "w") as f:
        f.write("#!/bin/sh\necho started >> %s\n" % shlex.quote(started))
    os.chmod(tray, stat.S_IRWXU)
    e.zreg("add", SETTINGS, "/v", "zelvorntray", "/t", "REG_SZ", "/d", tray)
    recorder = TrayRecorder(e.root)

    ns = e.device_namespace(1)
    rec, ctl = e.simulator(ns, "dev1", "--address", "10.77.1.2", "--serial", SERIAL,
                           "--upload-dir", os.path.join(e.root, "uploads"))
    control(ctl, upload_rate=4000000, write_ms=1500)
    rec2, ctl2 = e.simulator(e.device_namespace(2), "dev2", "--address", "10.77.2.2", "--serial", "00000002")
    control(ctl2, upload_rate=4000000, write_ms=1500)
    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    wait_for("the devices listed", lambda: [d["serial"] for d in devices(z("list")[1])] == [SERIAL, "00000002"])
    assert z("lock " + SERIAL)[0] == 0

    # -- an image update with reboot and version check, then the module --------
    new_image = "4.2r00-6000-100"
    entry(e, "DIAG", "2.4.0", new_image, image_file(files, new_image, 20000000),
          package_file(files, "DIAG", "2.4.0", 3000000))
    u = Update(z, "DIAG", "2.4.0")
    assert u.request == 2, u.request_out
    assert u.status == 0, (u.polls[-5:], error_text(z), e.trace()[-4000:])
    texts = u.texts()
    for t in ("Image Update", "Device Reboot", "Module Update"):
        assert t in texts, texts
    assert texts.index("Image Update") < texts.index("Device Reboot") < texts.index("Module Update"), texts
    image_percents = [p for p in u.percents("Image Update") if p >= 0]
    assert image_percents == sorted(image_percents) and len(set(image_percents)) >= 3, image_percents
    assert set(u.percents("Device Reboot")) <= {-1, 100}, u.polls
    trace = e.trace()
    assert "Update to Image Version %s --> SUCCESS" % new_image in trace
    assert "DeviceRequestModules(): Image version %s" % new_image in trace
    assert "1: module mismatch DIAG/2.4.0 <> DIAG/2.3.0" in trace
    assert trace.count('##### oDSoft.requestModule("') == 1
    # The device thread posts the end twice (after the module step and once
    # more when it leaves the update).
    msgs = wait_for("the quit notices", lambda: [m for m, _, _ in recorder.since(0)].count(WM_QUIT) == 2 and
                    recorder.since(0))
    assert all(w == 1 for _, w, _ in msgs), msgs
    kinds = [m for m, _, _ in msgs]
    progress = [lp for m, _, lp in msgs if m == WM_PROGRESS]
    assert progress == sorted(progress) and progress[-1] == 100 and len(set(progress)) >= 3, msgs
    assert [lp for m, _, lp in msgs if m == WM_REBOOT] == [20000], msgs
    assert kinds.index(WM_REBOOT) > max(i for i, m in enumerate(kinds) if m == WM_PROGRESS), kinds
    assert kinds[-1] == WM_QUIT and kinds.index(WM_QUIT) > kinds.index(WM_REBOOT)
    wait_for("the tray program started", lambda: os.path.exists(started))
    with open(started) as f:
        assert f.read() == "started\n"
    # The lock was announced with the reboot time-out and taken again after it.
    with open(rec) as f:
        events = [json.loads(line) for line in f]
    signs = [ev["param"] for ev in events if ev["event"] == "tcp" and ev["id"] == 2 and ev["param"] != 0]
    assert signs == [15000], signs
    reboot_at = next(i for i, ev in enumerate(events) if ev["event"] == "reboot")
    assert any(ev["event"] == "tcp" and ev["id"] == 0 for ev in events[reboot_at:])
    assert [ev["version"] for ev in events if ev["event"] == "upload" and ev["kind"] == "image"] == [new_image]
    # Now nothing differs.
    code, out = z("request %s DIAG 2.4.0" % SERIAL)
    assert code == 0, out
    assert "Module --> is up to date!" in e.trace()

    # -- update modes: a one-time module refresh writes the running module
    # and is used up by that update; "3" (UPDATEAPP) leaves another image be
    def package_uploads():
        with open(rec) as f:
            return sum(1 for line in f if '"upload"' in line and '"package"' in line)
    key = ENTRIES + "\\DIAG\\2.4.0"
    e.zreg("add", key, "/ve", "/t", "REG_SZ", "/d", "RefreshAppOnce", "/f")
    before = package_uploads()
    u = Update(z, "DIAG", "2.4.0")
    assert u.request == 2 and u.status == 0, (u.request_out, u.polls[-3:])
    assert "### Application will be refreshed once!" in e.trace()
    assert package_uploads() == before + 1
    assert e.zreg("query", key, "/ve").split("REG_SZ")[1].strip() == ""
    assert z("request %s DIAG 2.4.0" % SERIAL)[0] == 0
    entry(e, "DIAG", "2.4.0-app", "9.9r99-0000-000", image_file(files, "9.9r99-0000-000", 10),
          package_file(files, "DIAG", "2.4.0-app", 10), mode="3")
    e.zreg("add", ENTRIES + "\\DIAG\\2.4.0-app", "/v", "Module Version", "/t", "REG_SZ", "/d", "2.4.0", "/f")
    code, out = z("request %s DIAG 2.4.0-app" % SERIAL)
    assert code == 0, out
    assert "### Image update is disabled!" in e.trace()

    # -- a module-only update: no tray start, only the quit notices ------------
    n, starts = recorder.count(), open(started).read().count("started")
    entry(e, "DIAG", "2.5.0", new_image, image_file(files, "unused", 10), package_file(files, "DIAG", "2.5.0"))
    u = Update(z, "DIAG", "2.5.0")
    assert u.request == 2 and u.status == 0, (u.request_out, u.polls[-3:], error_text(z))
    assert "Module Update" in u.texts() and "Image Update" not in u.texts(), u.texts()
    wait_for("the quit notices", lambda: [m for m, _, _ in recorder.since(n)] == [WM_QUIT, WM_QUIT])
    assert open(started).read().count("started") == starts

    # -- the device's web interface hung or answering nothing at each request
    # of a module update (the device already on its image, an entry without
    # "Update Timeout Module"): every step ends, with its true outcome. The
    # versions query has "Update Timeout Default"; the upload has the
    # image's bound ("Time Update Step
    # Abort", 4000 ms here). A hung query fails the step's start; after an
    # empty answer the module is written all the same.
    for fault, request, status in (("web_hang", "fupload.cgi", 1), ("web_empty", "fupload.cgi", 1),
                                   ("web_hang", "SMGNT", 1), ("web_empty", "SMGNT", 0)):
        version = "2.5.%d" % (len(fault) + len(request))
        entry(e, "DIAG", version, new_image, image_file(files, "unused", 10), package_file(files, "DIAG", version))
        e.zreg("delete", ENTRIES + "\\DIAG\\" + version, "/v", "Update Timeout Module", "/f")
        control(ctl, upload_rate=4000000, write_ms=1500, **{fault: [request]})
        t0 = time.monotonic()
        u = Update(z, "DIAG", version, timeout=40)
        took = time.monotonic() - t0
        control(ctl, upload_rate=4000000, write_ms=1500, **{fault: []})
        assert u.request == 2 and u.status == status, (fault, request, u.polls[-3:], error_text(z))
        assert "Module Update" in u.texts(), (fault, request, u.texts())
        assert took < 30, (fault, request, took)
        with open(rec) as f:
            faulted = [ev for ev in (json.loads(line) for line in f) if ev["event"] == "http" and ev.get("fault")]
        assert faulted and faulted[-1]["fault"] == fault[len("web_"):], (fault, request, faulted[-1:])
        if (fault, request) == ("web_hang", "fupload.cgi"):
            assert "1: oTimerUpdateStepAbort expired" in e.trace(), e.trace()[-3000:]

    # -- a failed upload -------------------------------------------------------
    n = recorder.count()
    entry(e, "DIAG", "3.0", "4.3r00-6100-100", image_file(files, "4.3r00-6100-100", 100000),
          package_file(files, "DIAG", "3.0"))
    control(ctl, upload_rate=1000000, write_ms=1500, upload_fail=True)
    u = Update(z, "DIAG", "3.0")
    assert u.status == 1, u.polls[-3:]
    assert error_text(z) == "Update image failed", error_text(z)
    wait_for("the quit notice", lambda: [m for m, _, _ in recorder.since(n)] == [WM_QUIT])
    control(ctl, upload_rate=1000000, write_ms=1500)

    # -- a stalled upload, stopped by the abort timer --------------------------
    entry(e, "DIAG", "3.1", "4.3r01-6100-100", image_file(files, "4.3r01-6100-100", 20000000),
          package_file(files, "DIAG", "3.1"))
    control(ctl, upload_rate=1000000, write_ms=1500, upload_stall_after=300000)
    t0 = time.monotonic()
    u = Update(z, "DIAG", "3.1")
    assert u.status == 1, u.polls[-3:]
    assert time.monotonic() - t0 < 40
    assert error_text(z) == "Update image failed", error_text(z)
    assert "1: oTimerUpdateStepAbort expired" in e.trace()
    control(ctl, upload_rate=1000000, write_ms=1500)
    # The device thread goes on: the next update runs.
    entry(e, "DIAG", "2.6.0", new_image, image_file(files, "unused2", 10), package_file(files, "DIAG", "2.6.0"))
    u = Update(z, "DIAG", "2.6.0")
    assert u.status == 0, (u.polls[-3:], error_text(z))

    # -- a device that does not come back within its reboot time-out -----------
    entry(e, "DIAG", "3.2", "4.4r00-6200-100", image_file(files, "4.4r00-6200-100", 200000),
          package_file(files, "DIAG", "3.2"), boot_timeout=3000)
    code, out = z("request %s DIAG 3.2" % SERIAL)
    assert code == 2, out
    terminated = e.trace().count("Update thread terminated")

    def rebooting():
        return "Device Reboot" in z("status %s" % SERIAL)[1][0]
    wait_for("the reboot", rebooting, 40)
    # The device stays away (its link goes down before the thread, after
    # "Time After Network Switched Off", tries to reach it).
    sh("ip", "link", "set", "vz1", "down")
    wait_for("status 1", lambda: z("status %s" % SERIAL)[0] == 1, 30)
    assert "1: oTimerRebootTimeout expired: 3000" in e.trace()
    wait_for("the update ended", lambda: e.trace().count("Update thread terminated") > terminated)
    sh("ip", "link", "set", "vz1", "up")
    # Nothing to lock again: the thread ends as for a lost device, and the
    # device is locked afresh once it is back.
    wait_for("the thread ended", lambda: "1: DeviceLocksign() failed: exit" in e.trace(), 30)
    wait_for("listed unlocked", lambda: [d["status"] for d in devices(z("list")[1])][:1] == ["00100"], 30)
    assert z("lock " + SERIAL)[0] == 0

    # -- an unlock during an upload stops it and ends both threads -------------
    entry(e, "DIAG", "3.3", "4.5r00-6300-100", image_file(files, "4.5r00-6300-100", 20000000),
          package_file(files, "DIAG", "3.3"))
    control(ctl, upload_rate=1000000)
    uploads = e.trace().count("##### oDSoft.updateImage(....)")
    ended = e.trace().count("ThreadDevice(): terminated device loop")
    assert z("request %s DIAG 3.3" % SERIAL)[0] == 2
    wait_for("the upload", lambda: e.trace().count("##### oDSoft.updateImage(....)") > uploads)
    time.sleep(1.5)
    t0 = time.monotonic()
    assert z("unlock " + SERIAL)[0] == 0
    assert time.monotonic() - t0 < 10
    assert e.trace().count("ThreadDevice(): terminated device loop") == ended + 1
    assert "Update image failed" in e.trace()
    assert z("status %s" % SERIAL)[0] == 6

    # -- two devices at once: one upload stalls and is aborted, the other's
    # goes on (each device's transfer has its own abort) --------------------
    entry(e, "DIAG", "4.0", "4.6r00-6400-100", image_file(files, "4.6r00-6400-100", 20000000),
          package_file(files, "DIAG", "4.0"))
    control(ctl, upload_rate=1000000, write_ms=1500, upload_stall_after=300000)
    assert z("lock " + SERIAL)[0] == 0 and z("lock 00000002")[0] == 0
    aborts = e.trace().count("oTimerUpdateStepAbort expired")
    assert z("request %s DIAG 4.0" % SERIAL)[0] == 2 and z("request 00000002 DIAG 4.0")[0] == 2
    final = {}

    def both_done():
        for serial in (SERIAL, "00000002"):
            if serial not in final:
                code = z("status %s" % serial)[0]
                if code != 2:
                    final[serial] = code
        return len(final) == 2
    wait_for("both updates over", both_done, 120)
    assert final == {SERIAL: 1, "00000002": 0}, final
    trace = e.trace()
    assert trace.count("oTimerUpdateStepAbort expired") == aborts + 1
    assert "2: oTimerUpdateStepAbort expired" not in trace
    with open(rec2) as f:
        ups = [json.loads(line) for line in f if '"upload"' in line]
    assert [u.get("version") for u in ups if u["kind"] == "image"] == ["4.6r00-6400-100"], ups
    # -- the image update's own requests hung or answered with nothing: the
    # reboot request has "Update Timeout Default", the progress polls their
    # own bound; every step ends, the update with its true outcome --------
    control(ctl, upload_rate=4000000, write_ms=1500)
    outcomes = []
    for n, (fault, request) in enumerate((("web_hang", "ASYS"), ("web_empty", "ASYS"), ("web_hang", "status.cgi"))):
        image = "4.7r0%d-6500-100" % n
        entry(e, "DIAG", "5.%d" % n, image, image_file(files, image, 200000), package_file(files, "DIAG", "5.%d" % n))
        control(ctl, upload_rate=4000000, write_ms=1500, **{fault: [request]})
        u = Update(z, "DIAG", "5.%d" % n, timeout=60)
        control(ctl, upload_rate=4000000, write_ms=1500, **{fault: []})
        outcomes.append((fault, request, u.status))
        wait_for("the device listed and locked", lambda: z("status %s" % SERIAL)[0] in (0, 1), 60)
    # A reboot never asked for is no reboot: the update fails (the device
    # did not take the image); hung progress polls leave an upload that
    # moves alone.
    assert outcomes == [("web_hang", "ASYS", 1), ("web_empty", "ASYS", 1), ("web_hang", "status.cgi", 0)], outcomes
    assert z("unlock " + SERIAL)[0] == 0 and z("unlock 00000002")[0] == 0
    assert z("threads")[0] == 0
    assert z.close() == 0  # the code of the last command


if __name__ == "__main__":
    if not os.path.exists(os.path.join(os.path.dirname(SIM), "web_cgi.py")):
        print("SKIP: the simulated device has no CGI scripts")
        sys.exit(77)
    sys.exit(run_in_namespace(__file__, scenario))
