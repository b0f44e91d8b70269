#!/usr/bin/env python3
"""End to end: a locked device whose thread ends by itself. zlocate drives
libzelvornlocate.so in a private network namespace against a simulated
device; the thread ends after life signs that get no answer, life signs
answered late (after the device's lock has lapsed), or a device restart.
After each: every request ends with its code (RequestModules, UpdateStatus
and GetInfoWLAN "not locked", Ioctl its 9), no update status
stays "running", and the device can be locked again."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nsharness import run_in_namespace, wait_for  # noqa: E402
from e2e_locate import Locate, control, devices  # noqa: E402
from e2e_update import SERIAL, entry, image_file, package_file, update_settings  # noqa: E402

NOT_LOCKED, IOCTL_NOT_LOCKED = 6, 9

# The three causes, as switches of the simulated device.
CAUSES = (
    ("life signs without an answer", {"silent_ids": [2]}),
    ("life signs answered late", {"delay_ms": 2500, "delay_ids": [2]}),
    ("a device restart", {"reboot": 1, "reboot_ms": 3000}),
)


def scenario(e):
    files = update_settings(e, Time_Lock_Sign_Device=2000)
    rec, ctl = e.simulator(e.device_namespace(1), "dev1", "--address", "10.77.1.2", "--serial", SERIAL)
    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    wait_for("the device listed", lambda: [d["serial"] for d in devices(z("list")[1])] == [SERIAL])
    # An entry that asks for an update, so that a request that reached an
    # ended thread would be taken as started.
    entry(e, "DIAG", "2.4.0", "4.1r00-5431-479", image_file(files, "unused", 10), package_file(files, "DIAG", "2.4.0"))
    for n, (cause, switches) in enumerate(CAUSES):
        wait_for("locked (%s)" % cause, lambda: z("lock " + SERIAL)[0] == 0, 30)
        ended = e.trace().count("ThreadDevice(): terminated device loop")
        if "reboot" in switches:
            switches = dict(switches, reboot=n)  # a new token: a new restart
        control(ctl, **switches)
        wait_for("the thread ended (%s)" % cause,
                 lambda: e.trace().count("ThreadDevice(): terminated device loop") > ended, 40)
        control(ctl)
        code, out = z("request %s DIAG 2.4.0" % SERIAL)
        assert code == NOT_LOCKED, (cause, code, out)
        code, out = z("status " + SERIAL)
        assert code == NOT_LOCKED, (cause, code, out)
        code, out = z("wlan " + SERIAL)
        assert code == NOT_LOCKED, (cause, code, out)
        code, out = z("ioctl %s 0x2000" % SERIAL)
        assert code == IOCTL_NOT_LOCKED, (cause, code, out)
    # Locked again after the last cause: the new thread answers.
    wait_for("locked again", lambda: z("lock " + SERIAL)[0] == 0, 30)
    assert z("wlan " + SERIAL)[0] == 0

    # An update under way when the thread ends leaves "running" too.
    entry(e, "DIAG", "2.5.0", "4.1r00-5431-479", image_file(files, "unused", 10),
          package_file(files, "DIAG", "2.5.0", 2000000))
    control(ctl, upload_rate=20000)
    assert z("request %s DIAG 2.5.0" % SERIAL)[0] == 2
    wait_for("the upload under way", lambda: "##### oDSoft.updateModule()" in e.trace().split("DIAG 2.5.0")[-1])
    ended = e.trace().count("ThreadDevice(): terminated device loop")
    control(ctl, upload_rate=20000, silent_ids=[2])
    wait_for("the thread ended", lambda: e.trace().count("ThreadDevice(): terminated device loop") > ended, 40)
    assert z("status " + SERIAL)[0] == NOT_LOCKED
    control(ctl)
    wait_for("locked after the update", lambda: z("lock " + SERIAL)[0] == 0, 30)
    assert z("unlock " + SERIAL)[0] == 0
    assert z.close() == 0


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
