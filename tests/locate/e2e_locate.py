#!/usr/bin/env python3
"""End to end: zlocate drives libzelvornlocate.so in a private network
namespace; Initialize starts zelvornapp, which finds four simulated devices
by multicast. Both list formats, a lock kept past the device's life-sign
deadline, the clock and version reads, WLAN, unlock, and each failure code:
lock refused, serial not in the list, connection failed, not locked, buffer
too small, a start that outlasts LockDevice's wait; life signs that stop,
a device reboot, Deinitialize ending every thread."""
import json
import os
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
from nsharness import BIN, SETTINGS, run_in_namespace, sh, wait_for  # noqa: E402


class Locate:
    """A `zlocate run` session: one command per line, answered by its output
    and a line "= CODE"."""

    def __init__(self, env, log):
        self.log = open(log, "w")
        self.p = env.spawn([os.path.join(BIN, "zlocate"), "--log", "run"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=self.log, text=True)

    def __call__(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        out = []
        while True:
            text = self.p.stdout.readline()
            if not text:
                raise AssertionError("zlocate ended during: " + line)
            text = text.rstrip("\n")
            if text.startswith("= "):
                return int(text[2:]), out
            out.append(text)

    def close(self):
        self.p.stdin.close()
        rc = self.p.wait(timeout=30)
        self.log.close()
        return rc


def devices(lines):
    return [dict(w.split("=", 1) for w in shlex.split(line)) for line in lines[1:]]


def frames(rec, ident=None):
    try:
        with open(rec) as f:
            evs = [json.loads(line) for line in f]
    except FileNotFoundError:
        return []
    return [e for e in evs if e["event"] == "tcp" and (ident is None or e["id"] == ident)]


def lock_events(rec):
    with open(rec) as f:
        return [json.loads(line) for line in f if '"lock"' in line]


def control(path, **changes):
    """Sets the simulator's faults; those not named are switched off."""
    faults = {"silent_ids": [], "stray_ids": [], "close_ids": [], "malformed_ids": [], "delay_ms": 0}
    faults.update(changes)
    with open(path, "w") as f:
        json.dump(faults, f)
    time.sleep(0.2)  # the simulator re-reads it on its next frame or tick


def locator_settings(e):
    """Quick discovery timings, and zelvornapp for Initialize to start."""
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 1500),
                        ("Time Network Changes", 200), ("Time Multicast Request Allowed", 4000),
                        ("Time Init Wait", 300), ("DebugView", 1)):
        e.setting(name, value)
    e.zreg("add", SETTINGS, "/v", "zelvornapp", "/t", "REG_SZ", "/d", os.path.join(BIN, "zelvornapp"))


def scenario(e):
    locator_settings(e)

    ns = [e.device_namespace(k) for k in (1, 2, 3, 4)]
    rec1, ctl1 = e.simulator(ns[0], "dev1", "--address", "10.77.1.2", "--serial", "00000001")
    rec2, _ = e.simulator(ns[1], "dev2", "--address", "10.77.2.2", "--serial", "00000002", "--refuse-lock")
    e.simulator(ns[2], "dev3", "--address", "10.77.3.2", "--serial", "00000003", "--no-tcp")
    e.simulator(ns[3], "dev4", "--address", "10.77.4.2", "--serial", "00000004", "--type", "Other")

    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    started = time.monotonic()

    # Initialize started zelvornapp ("/dynamic"), which lists the devices.
    def listed():
        code, out = z("list")
        return code == 0 and len(devices(out)) == 3 and devices(out)
    new = wait_for("three Zelvorn devices", listed)
    assert [d["serial"] for d in new] == ["00000001", "00000002", "00000003"], new
    d1 = new[0]
    assert d1 == {"type": "Zelvorn", "serial": "00000001", "ipv4": "10.77.1.2", "status": "00100",
                  "clip": "C01", "alias": "Workshop device"}, d1
    assert z("level 1")[0] == 0
    wait_for("four devices at level 1", lambda: [d["serial"] for d in devices(z("list")[1])] ==
             ["00000001", "00000002", "00000003", "00000004"])
    z("level 0")
    code, out = z("list --old")
    old = devices(out)
    # Each old-format text ends with a NUL inside its field: cut to the
    # width less one (the full texts are in the new list above).
    assert code == 0 and [d["serial"] for d in old] == ["0000000", "0000000", "0000000"], out
    assert old[0] == {"type": "Zelvorn", "serial": "0000000", "ipv4": "10.77.1.2", "status": "0010",
                      "clip": "C0", "alias": "Workshop device"}, old

    # Lock: the lock request carries the life-sign deadline and a random SID;
    # the thread sets the clock and reads the versions.
    code, out = z("lock 00000001")
    assert code == 0, out
    lock = frames(rec1, 0)[-1]
    assert lock["param"] == 2000, lock
    word, sid = lock["payload"].split(";")
    assert word == "LOCK REQUEST" and sid.startswith("SID=") and len(sid) == 12, lock
    int(sid[4:], 16)
    settime = frames(rec1, 5)[-1]
    assert settime["payload"][:8] == "00000000", settime
    now = int(time.time() + time.localtime().tm_gmtoff)
    assert abs(settime["seconds"] - now) < 30, (settime, now)
    assert frames(rec1, 3)[-1]["payload"] == "REQUEST MODULES;" + sid
    code, out = z("modules 00000001")
    assert code == 0 and out == ["Image version 4.1r00-5431-479", "Module: DIAG version 2.3.0"], out

    # Kept past the device's 2 s deadline by life signs about once a second.
    t0 = time.monotonic()
    z("sleep 4500")
    signs = [f for f in frames(rec1, 2) if f["payload"] == "LOCK SIGN;" + sid]
    assert 3 <= len(signs) <= 6 and all(f["param"] == 0 for f in signs), signs
    assert not [ev for ev in lock_events(rec1) if ev["state"] == "expired"], lock_events(rec1)
    other = subprocess.run([os.path.join(BIN, "zlocate"), "lock", "00000001"], env=e.env,
                           capture_output=True, text=True, timeout=60)
    assert other.returncode == 5, (other.returncode, other.stdout, other.stderr[-3000:])  # another holder
    assert time.monotonic() - t0 < 30

    # zelvornapp's list shows the device locked; locking it again is refused.
    wait_for("locked status", lambda: devices(z("list")[1])[0]["status"] == "10100")
    assert z("lock 00000001")[0] == 5

    code, out = z("wlan 00000001")
    assert code == 0 and out[0] == "mode=1 (access point)", out
    assert out[1].split("=")[1].split()[:3] == ["2c000000", "00000001", "00000006"], out

    # Unlock releases the lock on the device; a second unlock still gives 0.
    assert z("unlock 00000001")[0] == 0
    assert frames(rec1, 1)[-1]["payload"] == "LOCK RELEASE;" + sid
    assert lock_events(rec1)[-1]["state"] == "released"
    assert z("unlock 00000001")[0] == 0
    assert z("wlan 00000001")[0] == 6

    # Refused (a release still follows), not listed, no connection.
    assert z("lock 00000002")[0] == 5
    assert [f["id"] for f in frames(rec2)] == [0, 1], frames(rec2)
    assert z("lock 00000099")[0] == 3
    assert z("lock 00000003")[0] == 4

    # A start that outlasts LockDevice's 3 s wait (no set-time answer, then
    # stray frames until the module read gives up): 1, with the error text.
    control(ctl1, silent_ids=[5], stray_ids=[3])
    code, out = z("lock 00000001")
    assert code == 1 and "error: Device not locking failed" in out, out
    assert z("error --size 25")[0] == 7
    code, out = z("error --size 26")
    assert code == 0 and out == ["error: Device not locking failed"], out
    control(ctl1)
    # The stray flood holds the device's end of the connection, so the
    # release may come too late for it: then the lock lapses.
    wait_for("unlocked after the failed start", lambda: lock_events(rec1)[-1]["state"] in ("released", "expired"))

    # Life signs that stop: three retries, then the thread gives up; the
    # device drops the lock and the left-over item is replaced.
    wait_for("unlocked status", lambda: devices(z("list")[1])[0]["status"] == "00100")
    assert z("lock 00000001")[0] == 0
    control(ctl1, silent_ids=[2])
    wait_for("life-sign exit", lambda: "1: DeviceLocksign() failed: exit" in e.trace(), 20)
    trace = e.trace()
    for n in (1, 2, 3):
        assert "1: DeviceLocksign() failed: retry number %d/3" % n in trace, trace[-3000:]
    assert "ThreadDevice(): terminated device loop" in trace
    control(ctl1)
    wait_for("lock lapsed", lambda: any(ev["state"] == "expired" for ev in lock_events(rec1)))
    wait_for("unlocked status", lambda: devices(z("list")[1])[0]["status"] == "00100")
    assert z("lock 00000001")[0] == 0

    # A reboot drops the connection: the thread ends after its life signs fail.
    exits = e.trace().count("DeviceLocksign() failed: exit")
    control(ctl1, reboot=1, reboot_ms=3000)
    wait_for("exit after reboot", lambda: e.trace().count("DeviceLocksign() failed: exit") == exits + 1, 20)
    control(ctl1, reboot=1, reboot_ms=3000)  # same token: no second reboot
    # Until the device's multicast answer comes again the list is empty.
    wait_for("back after the reboot", lambda: any(d["status"] == "00100" for d in devices(z("list")[1])))

    # Deinitialize ends every device thread and releases every lock.
    base = int(z("threads")[1][0].split("=")[1])
    assert z("lock 00000001")[0] == 0
    sid = frames(rec1, 0)[-1]["payload"].split(";")[1]
    assert int(z("threads")[1][0].split("=")[1]) > base
    assert z("deinit")[0] == 0
    assert frames(rec1, 1)[-1]["payload"] == "LOCK RELEASE;" + sid
    assert int(z("threads")[1][0].split("=")[1]) <= base
    assert z("list")[0] == 1  # no reply slot any more
    assert z("init")[0] == 0
    wait_for("listed again", lambda: len(devices(z("list")[1])) == 3)
    assert z.close() == 0
    print("scenario took %.1f s" % (time.monotonic() - started))

    # With the locator gone, the dynamic zelvornapp ends after its 4 s.
    wait_for("zelvornapp ended", lambda: e.mailslot("GETVERSION") is None, 20)


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
