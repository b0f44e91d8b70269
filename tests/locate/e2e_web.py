#!/usr/bin/env python3
"""End to end: Ioctl through zlocate against a simulated device's web
interface in a private network namespace: the system information (also
without "Uptime", and an answer without any of its keys failing), the DoIP parameter the device records, a reboot the
device really makes, a reboot request the device never answers (bounded),
unknown codes and unlocked devices answered 9 without any traffic."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
from e2e_locate import Locate, control as device_control, devices, locator_settings  # noqa: E402
from nsharness import run_in_namespace, wait_for  # noqa: E402

WEB_OFF = {"http_status": {}, "truncate": [], "sysinfo_omit": [], "reboot_silent": False}


def events(rec, kind):
    try:
        with open(rec) as f:
            return [e for e in (json.loads(line) for line in f) if e["event"] == kind]
    except FileNotFoundError:
        return []


def control(path, **changes):
    """The web interface's faults: the ones not named are switched off."""
    faults = dict(WEB_OFF)
    faults.update(changes)
    device_control(path, **faults)


def scenario(e):
    locator_settings(e)
    ns = e.device_namespace(1)
    rec, ctl = e.simulator(ns, "dev1", "--address", "10.77.1.2", "--serial", "00000001")
    control(ctl)
    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    wait_for("the device", lambda: [d["serial"] for d in devices(z("list")[1])] == ["00000001"])

    # Not locked, or a code Ioctl does not know: 9, and the device hears nothing.
    assert z("ioctl 00000001 0x2000")[0] == 9
    assert z("lock 00000001")[0] == 0
    assert z("ioctl 00000001 0x1234")[0] == 9
    assert z("ioctl 00000002 0x7000")[0] == 9
    assert events(rec, "http") == [], events(rec, "http")

    code, out = z("ioctl 00000001 0x2000")
    assert code == 0, out
    info = dict(line.split("=", 1) for line in out[1:])
    assert info["VersionSystem"] == "4.1r00-5431-479" and info["VersionDIAG"] == "2.3.0", info
    assert info["Uptime"].isdigit() and info["MEMfree"] == "61440", info
    assert events(rec, "http")[-1]["query"].startswith("FORM_ID=GSINF&REQ_TYPE=R&REQ_KEYS=VersionSystem,")
    control(ctl, sysinfo_omit=["Uptime"])
    code, out = z("ioctl 00000001 0x2000")
    info = dict(line.split("=", 1) for line in out[1:])
    assert code == 0 and info["Uptime"] == '""' and info["CPUload"] == "7", out
    control(ctl, http_status={"GSINF": 500})
    assert z("ioctl 00000001 0x2000")[0] == 1
    # A 200 answer without any of the asked keys is a failure, not ten
    # empty texts.
    control(ctl, sysinfo_omit=["VersionSystem", "VersionUBoot", "VersionDIAG", "VersionWLANap", "VersionWLANsta",
                               "Systime", "Uptime", "CPUload", "SDCfree", "MEMfree"])
    code, out = z("ioctl 00000001 0x2000")
    assert code == 1 and events(rec, "http")[-1]["status"] == 200, out

    # The DoIP parameter: the device records the value; a failed request
    # gives its negative code.
    control(ctl)
    assert z("ioctl 00000001 0x107400 1")[0] == 0
    cfg = events(rec, "config")
    assert cfg and cfg[-1]["value"] == "1", cfg
    assert events(rec, "http")[-1]["query"] == "FORM_TRIGGER=submit&REQ_TYPE=N&FORM_ID=AVMOD&DOIPset=1"
    trace = e.trace()
    assert "SetConfigParameter(INT:10|AVMOD:DOIPset)  --> ENTRY" in trace, trace[-2000:]
    assert "SetConfigParameter(00000001)  --> returned 0" in trace
    control(ctl, http_status={"AVMOD": 503})
    assert z("ioctl 00000001 0x107400 0")[0] == -1000
    assert "SetConfigParameter(00000001)  --> returned %d" % (2 ** 32 - 1000) in e.trace()

    # A reboot: the device answers, then really reboots and comes back.
    control(ctl)
    reboots = len(events(rec, "reboot"))
    assert z("ioctl 00000001 0x7000")[0] == 0
    wait_for("the reboot", lambda: len(events(rec, "reboot")) == reboots + 1, 10)
    assert "SysRebootLock=1" in events(rec, "http")[-1]["query"]
    wait_for("device thread ended", lambda: "1: DeviceLocksign() failed: exit" in e.trace(), 30)
    z("unlock 00000001")
    # Until the device's multicast answer comes again the list is empty.
    wait_for("back after the reboot", lambda: any(d["status"] == "00100" for d in devices(z("list")[1])), 30)

    # A device that reboots without answering (as some system images do):
    # the request ends after its bounded wait with 1, the API usable again.
    assert z("lock 00000001")[0] == 0
    control(ctl, reboot_silent=True, reboot_silent_ms=20000)
    t0 = time.monotonic()
    assert z("ioctl 00000001 0x7000")[0] == 1
    took = time.monotonic() - t0
    assert 9 < took < 20, took
    assert "curl(http://10.77.1.2/cgi-bin/formular.fcgi?FORM_ID=ASYS" in e.trace()
    z("unlock 00000001")
    control(ctl)
    assert z.close() == 0


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
