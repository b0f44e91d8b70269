#!/usr/bin/env python3
"""End to end: image updates whose system image is not the one the Module
Versions entry asks for once the device is back. zlocate drives
libzelvornlocate.so in a private network namespace against a simulated
device with its web interface.

A device that accepts each written image, reboots and comes back with its
old one: the image is written again "Update Retry Number" times, the module
step still runs, and the update ends failed with the text that says the
image was not taken. A file of another version than the entry's: written
once, the device runs that other version, and the update ends failed the
same way. A following update whose image is taken ends as a success."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nsharness import SIM, run_in_namespace, wait_for  # noqa: E402
from e2e_locate import Locate, devices  # noqa: E402
from e2e_update import (SERIAL, Update, control, entry, error_text, image_file, package_file,  # noqa: E402
                        update_settings)

OLD_IMAGE = "4.1r00-5431-470"
NEW_IMAGE = "4.2r00-6000-100"
OTHER_IMAGE = "4.3r00-7000-200"


def device_events(rec, name):
    with open(rec) as f:
        return [ev for ev in map(json.loads, f) if ev["event"] == name]


def uploads(rec, kind):
    return [ev["version"] for ev in device_events(rec, "upload") if ev["kind"] == kind]


def not_taken(e, z, version, image):
    """An update that ends failed for its image; the trace after it."""
    u = Update(z, "DIAG", version, timeout=120)
    assert u.request == 2, u.request_out
    assert u.status == 1, (u.polls[-5:], error_text(z), e.trace()[-4000:])
    assert error_text(z) == "Update image not taken", error_text(z)
    trace = e.trace()
    assert "Update to Image Version %s --> FAILED" % image in trace
    assert "Update to Image Version %s --> SUCCESS" % image not in trace
    return trace


def scenario(e):
    files = update_settings(e, Time_After_Reboot_Command=200, Time_After_Network_Switched_Off=500)
    rec, ctl = e.simulator(e.device_namespace(1), "dev1", "--address", "10.77.1.2", "--serial", SERIAL,
                           "--image", OLD_IMAGE)
    control(ctl, upload_rate=4000000, write_ms=300, reboot_ms=1000, image_not_taken=True)
    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    wait_for("the device listed", lambda: [d["serial"] for d in devices(z("list")[1])] == [SERIAL])
    assert z("lock " + SERIAL)[0] == 0

    # -- the device comes back with its old image after every write ------------
    entry(e, "DIAG", "2.4.0", NEW_IMAGE, image_file(files, NEW_IMAGE, 200000),
          package_file(files, "DIAG", "2.4.0", 200000))
    trace = not_taken(e, z, "2.4.0", OLD_IMAGE)
    for n in (1, 2):
        assert "Update to Image Version %s --> CORRUPT\nUpdate AGAIN --> %d/2" % (OLD_IMAGE, n) in trace, n
    assert uploads(rec, "image") == [NEW_IMAGE] * 3
    # The module step ran all the same.
    assert uploads(rec, "package") == ["2.4.0"]

    # -- a file of another version than the entry asks for ---------------------
    control(ctl, upload_rate=4000000, write_ms=300, reboot_ms=1000, image_not_taken=False)
    entry(e, "DIAG", "2.5.0", NEW_IMAGE, image_file(files, OTHER_IMAGE, 200000),
          package_file(files, "DIAG", "2.5.0", 200000))
    trace = not_taken(e, z, "2.5.0", OTHER_IMAGE)
    assert "1: image version %s <> requested image version %s" % (OTHER_IMAGE, NEW_IMAGE) in trace
    assert uploads(rec, "image")[3:] == [OTHER_IMAGE]
    assert device_events(rec, "web_reboot")[-1]["image"] == OTHER_IMAGE

    # -- the entry's image, taken: the update succeeds ---------------------------
    entry(e, "DIAG", "2.6.0", NEW_IMAGE, image_file(files, NEW_IMAGE, 200000),
          package_file(files, "DIAG", "2.6.0", 200000))
    u = Update(z, "DIAG", "2.6.0", timeout=120)
    assert u.status == 0, (u.polls[-5:], error_text(z), e.trace()[-4000:])
    assert "Update to Image Version %s --> SUCCESS" % NEW_IMAGE in e.trace()
    assert z("unlock " + SERIAL)[0] == 0
    assert z.close() == 0


if __name__ == "__main__":
    if not os.path.exists(os.path.join(os.path.dirname(SIM), "web_cgi.py")):
        print("SKIP: the simulated device has no CGI scripts")
        sys.exit(77)
    sys.exit(run_in_namespace(__file__, scenario))
