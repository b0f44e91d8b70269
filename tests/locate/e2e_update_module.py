#!/usr/bin/env python3
"""End to end: module updates that end with their truth. zlocate drives
libzelvornlocate.so in a private network namespace against a simulated
device with its web interface (the device already runs the entry's image,
so each request is a module update).

A package file that holds another version, or another module, than the
Module Versions entry names: the device runs what the file holds, and the
update ends failed with the text that says the module was not taken (and
the next request updates again). A slow upload whose data keeps moving,
if far slower than a percent of the file per "Time Update Step Abort", is
not aborted, nor is a slow image upload; one whose data stops moving still
is. The timers are scaled:
"Time Update Step Abort" 6 s for 15 s, a 4 MiB file read by the device at
2000 B/s for its first 30 s (a percent of the file takes 21 s there) and
at full speed after that, the TCP buffers of both ends small as over a
slow link."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nsharness import SIM, run_in_namespace, sh, wait_for  # noqa: E402
from e2e_locate import Locate, devices  # noqa: E402
from e2e_update import (ENTRIES, SERIAL, Update, control, entry, error_text, image_file,  # noqa: E402
                        package_file, update_settings)

IMAGE = "4.1r00-5431-479"  # what the simulated device runs
ABORT_MS = 6000
SLOW_RATE = 2000


def uploads(rec):
    with open(rec) as f:
        return [(ev["module"], ev["version"]) for ev in map(json.loads, f)
                if ev["event"] == "upload" and ev["kind"] == "package" and ev["ok"]]


def module_entry(e, files, version, held_module, held_version, size=20000):
    """An entry for DIAG `version` whose package file holds `held_module`
    `held_version`; the image is the device's own."""
    path = package_file(files, held_module, held_version, size)
    entry(e, "DIAG", version, IMAGE, image_file(files, "unused-" + version, 10), path)
    # The slow upload's own bound is not what is tried here.
    e.zreg("add", ENTRIES + "\\DIAG\\" + version, "/v", "Update Timeout Module", "/t", "REG_DWORD",
           "/d", "600000", "/f")


def small_buffers(device_ns):
    """The TCP buffers of the PC (sending) and of the device (receiving),
    each namespace's own, before any socket is made: as over a slow link,
    what is under way is small against a large file, so the upload's data
    moves as the device reads it rather than in bursts of a whole buffer."""
    with open("/proc/sys/net/ipv4/tcp_wmem", "w") as f:
        f.write("4096 4096 4096")
    sh(*device_ns, "sh", "-c", "echo 4096 4096 4096 > /proc/sys/net/ipv4/tcp_rmem")


def scenario(e):
    files = update_settings(e, Time_Update_Step_Abort=ABORT_MS)
    device_ns = e.device_namespace(1)
    small_buffers(device_ns)
    rec, ctl = e.simulator(device_ns, "dev1", "--address", "10.77.1.2", "--serial", SERIAL,
                           "--image", IMAGE)
    control(ctl, upload_rate=4000000)
    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    wait_for("the device listed", lambda: [d["serial"] for d in devices(z("list")[1])] == [SERIAL])
    assert z("lock " + SERIAL)[0] == 0

    # -- files that hold another version or another module: 1, not taken -------
    for version, held in (("2.4.0", ("DIAG", "2.4.1")), ("2.5.0", ("OTHER", "2.5.0"))):
        module_entry(e, files, version, *held)
        u = Update(z, "DIAG", version)
        assert u.request == 2, u.request_out
        assert u.status == 1, (version, u.polls[-3:], error_text(z), e.trace()[-3000:])
        assert error_text(z) == "Update module not taken", error_text(z)
        assert uploads(rec)[-1] == held, uploads(rec)
        # Not taken: the next session updates again.
        assert z("request %s DIAG %s" % (SERIAL, version))[0] == 2
        wait_for("the repeated update over", lambda: z("status " + SERIAL)[0] != 2, 60)
    trace = e.trace()
    assert "1: module version 2.4.1 <> requested module version 2.4.0" in trace, trace[-3000:]
    assert "1: module OTHER <> requested module DIAG" in trace, trace[-3000:]

    # -- the entry's own file: taken, 0 ----------------------------------------
    module_entry(e, files, "2.6.0", "DIAG", "2.6.0")
    u = Update(z, "DIAG", "2.6.0")
    assert u.status == 0, (u.polls[-3:], error_text(z), e.trace()[-3000:])
    assert z("request %s DIAG 2.6.0" % SERIAL)[0] == 0

    # -- 4 MiB, its first 30 s at 2000 B/s: moving data keeps the upload -------
    aborts = e.trace().count("oTimerUpdateStepAbort expired")
    module_entry(e, files, "2.7.0", "DIAG", "2.7.0", size=4 << 20)
    control(ctl, upload_rate=SLOW_RATE, upload_slow_ms=30000)
    t0 = time.monotonic()
    u = Update(z, "DIAG", "2.7.0", timeout=120)
    took = time.monotonic() - t0
    assert u.status == 0, (u.polls[-3:], error_text(z), e.trace()[-3000:])
    assert e.trace().count("oTimerUpdateStepAbort expired") == aborts
    assert took >= 30, took  # the slow stretch was gone through
    assert uploads(rec)[-1] == ("DIAG", "2.7.0")

    # -- data that stops moving is still aborted --------------------------------
    module_entry(e, files, "2.8.0", "DIAG", "2.8.0", size=4 << 20)
    control(ctl, upload_rate=SLOW_RATE, upload_stall_after=20000)
    u = Update(z, "DIAG", "2.8.0", timeout=120)
    assert u.status == 1, (u.polls[-3:], error_text(z))
    assert e.trace().count("1: oTimerUpdateStepAbort expired") == aborts + 1, e.trace()[-3000:]

    # -- the image's upload keeps by the same rule -----------------------------
    new_image = "4.2r00-6000-100"
    entry(e, "DIAG", "2.9.0", new_image, image_file(files, new_image, 4 << 20),
          package_file(files, "DIAG", "2.9.0", 20000))
    control(ctl, upload_rate=SLOW_RATE, upload_slow_ms=20000, write_ms=300, reboot_ms=1000)
    u = Update(z, "DIAG", "2.9.0", timeout=150)
    assert u.status == 0, (u.polls[-3:], error_text(z), e.trace()[-3000:])
    assert e.trace().count("oTimerUpdateStepAbort expired") == aborts + 1
    assert "Update to Image Version %s --> SUCCESS" % new_image in e.trace()
    control(ctl, upload_rate=4000000)
    assert z("unlock " + SERIAL)[0] == 0
    assert z.close() == 0


if __name__ == "__main__":
    if not os.path.exists(os.path.join(os.path.dirname(SIM), "web_cgi.py")):
        print("SKIP: the simulated device has no CGI scripts")
        sys.exit(77)
    sys.exit(run_in_namespace(__file__, scenario))
