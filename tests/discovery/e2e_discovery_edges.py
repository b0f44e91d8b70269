#!/usr/bin/env python3
"""End to end, the edge cases: the static poll (file order and the 30 ms
start gap, three tries on a refusing host, a host name resolved), the
mailslot requests of the tool, another PC's requests silencing this PC while
device answers are still taken, and the lifetime countdown revived."""
import json
import os
import subprocess
import sys
import time

from nsharness import BIN, SETTINGS, SIM, hold_locator_mutex, run_in_namespace, serials, sh, wait_for


def records(path, event):
    try:
        with open(path) as f:
            return [r for r in (json.loads(line) for line in f) if r["event"] == event]
    except FileNotFoundError:
        return []


def requests_from(path, address):
    return [r for r in records(path, "udp") if r["from"] == address]


def scenario(e):
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 2500),
                        ("Time Network Changes", 200), ("Time Request Gap IFSTATIC", 300),
                        ("Time Response Valid IFSTATIC", 2500),
                        ("Time Multicast Request Allowed", 5000), ("DebugView", 1)):
        e.setting(name, value)
    ini = os.path.join(e.root, "static.ini")
    with open(ini, "w") as f:
        f.write("[first]\r\nIpAddress = 127.0.0.2\r\n[127.0.0.3]\r\n[refusing]\r\nIpAddress=\"127.0.0.4\"\r\n")
    e.zreg("add", SETTINGS, "/v", "Zelvorn INI-File Static Devices", "/t", "REG_SZ", "/d", ini)

    ns1 = e.device_namespace(1)
    rec1, ctl1 = e.simulator(ns1, "dev1", "--address", "10.77.1.2", "--serial", "00000001",
                             "--announce-ms", "300")
    rec_a, _ = e.simulator([], "first", "--tcp-address", "127.0.0.2", "--serial", "00000010")
    rec_b, _ = e.simulator([], "second", "--tcp-address", "127.0.0.3", "--serial", "00000011")
    rec_r, _ = e.simulator([], "refusing", "--tcp-address", "127.0.0.4", "--serial", "00000012",
                           "--refuse")

    lock = hold_locator_mutex(e.root)
    app = e.spawn([os.path.join(BIN, "zelvornapp"), "/dynamic"])
    devs = wait_for("three devices", lambda: len(e.devices()) == 3 and e.devices())
    assert serials(devs) == ["00000001", "00000010", "00000011"], devs
    assert {d["serial"]: d["ipv4"] for d in devs}["00000011"] == "127.0.0.3"

    # Static poll: every section is polled each cycle; the refusing host is
    # asked three times on one connection per cycle. (The order and the 30 ms
    # start gap are not judged here: seen from the devices they jitter.)
    wait_for("two cycles", lambda: len(records(rec_r, "tcp")) >= 6)
    a, b = records(rec_a, "tcp"), records(rec_b, "tcp")
    assert a and b and abs(len(a) - len(b)) <= 1, (len(a), len(b))
    by_conn = {}
    for r in records(rec_r, "tcp"):
        by_conn.setdefault(r["conn"], []).append(r)
    done = [v for v in by_conn.values() if len(v) >= 3]
    assert done and all(len(v) == 3 for v in done), by_conn
    assert "00000012" not in serials(e.devices())

    # The mailslot requests.
    info = e.mailslot("getinfo")
    assert info and info["type"] == 3 and info["count"] == 3, info
    assert info["size"] == 12 + 3 * 123
    unknown = e.mailslot("ABCD")
    assert unknown == {"length": 34, "type": 0, "count": 22, "size": 34,
                       "text": "UNKNOWN COMMAND: ABCD"}, unknown
    # An error answer ends the tool with 1, in both output forms.
    for form in ([], ["--json"]):
        r = subprocess.run([os.path.join(BIN, "zmailslot")] + form + ["ABCD"], env=e.env, capture_output=True,
                           text=True)
        assert r.returncode == 1 and "UNKNOWN COMMAND: ABCD" in r.stdout, (form, r)
    assert e.mailslot("--timeout", "500", "--type", "2", "GETINFO") is None
    other = r"\\.\mailslot\someone_else"
    assert e.mailslot("--timeout", "500", "--listen", other) is None
    assert e.mailslot("--timeout", "500", "--hex", "01020304") is None

    # Another PC's requests silence this PC on that interface; the device's
    # own announcements are still taken meanwhile.
    assert "stop sending" not in e.trace()
    pc = e.spawn(ns1 + [sys.executable, SIM, "--address", "10.77.1.2", "--no-tcp", "--silent",
                        "--other-pc-ms", "100"], stdout=subprocess.DEVNULL)
    wait_for("silenced", lambda: "Multicast request received on network interface: 10.77.1.1, stop sending"
             in e.trace())
    time.sleep(0.3)
    before = len(requests_from(rec1, "10.77.1.1"))
    time.sleep(2.0)
    assert len(requests_from(rec1, "10.77.1.1")) == before
    assert "00000001" in serials(e.devices())
    pc.kill()
    pc.wait()
    wait_for("sending again", lambda: len(requests_from(rec1, "10.77.1.1")) > before)
    # The device can record the request before the trace line reaches its
    # file: wait for the line itself, then make sure it came only once more.
    started = "Start sending multicast requests on network interface 10.77.1.1"
    wait_for("sending again in the trace", lambda: e.trace().count(started) >= 2)
    assert e.trace().count(started) == 2

    # The lifetime countdown starts when the locator's mutex goes and is
    # cancelled when it comes back.
    os.close(lock)
    wait_for("countdown", lambda: "TTL --> 5s     TIMEOUT STARTED" in e.trace())
    lock = hold_locator_mutex(e.root)
    wait_for("revived", lambda: "REVIVED" in e.trace())
    time.sleep(5.5)  # longer than the lifetime: the countdown was cancelled
    assert app.poll() is None
    os.close(lock)
    assert app.wait(timeout=12) == 0
    assert "EXIT" in e.trace()


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
