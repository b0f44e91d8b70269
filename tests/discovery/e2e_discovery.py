#!/usr/bin/env python3
"""End to end: zelvornapp in a private network namespace with two simulated
devices (and a third behind an interface without address), a static host and
the mailslot tool: listing, expiry, interface tracking, the Interfaces key,
the static poll and the "/dynamic" lifetime."""
import json
import os
import sys
import time

from nsharness import INTERFACES, SETTINGS, BIN, hold_locator_mutex, run_in_namespace, serials, sh, wait_for


def scenario(e):
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 2500),
                        ("Time Network Changes", 200), ("Time Request Gap IFSTATIC", 300),
                        ("Time Response Valid IFSTATIC", 2500),
                        ("Time Multicast Request Allowed", 3000), ("DebugView", 1)):
        e.setting(name, value)
    ini = os.path.join(e.root, "static.ini")
    with open(ini, "w") as f:
        f.write("; static devices\n[static-device]\nIpAddress=127.0.0.2\n")
    e.zreg("add", SETTINGS, "/v", "Zelvorn INI-File Static Devices", "/t", "REG_SZ", "/d", ini)

    ns1 = e.device_namespace(1)
    ns2 = e.device_namespace(2)
    ns3 = e.device_namespace(3, pc_address=False)
    rec1, ctl1 = e.simulator(ns1, "dev1", "--address", "10.77.1.2", "--serial", "00000001")
    rec2, _ = e.simulator(ns2, "dev2", "--address", "10.77.2.2", "--serial", "00000002")
    e.simulator(ns3, "dev3", "--address", "10.77.3.2", "--serial", "00000005")
    recs, ctls = e.simulator([], "static", "--tcp-address", "127.0.0.2", "--no-multicast",
                             "--serial", "00000003", "--split-frame")
    sh("ip", "addr", "add", "10.77.1.5/24", "dev", "vz1")  # secondary: no thread of its own

    lock = hold_locator_mutex(e.root)
    app = e.spawn([os.path.join(BIN, "zelvornapp"), "/DYNAMIC"])

    # Both multicast devices and the static host are listed, in serial order.
    devs = wait_for("three devices", lambda: len(e.devices()) == 3 and e.devices())
    assert serials(devs) == ["00000001", "00000002", "00000003"], devs
    by = {d["serial"]: d for d in devs}
    assert by["00000001"]["ipv4"] == "10.77.1.2", devs
    assert by["00000002"]["ipv4"] == "10.77.2.2", devs
    assert by["00000003"]["ipv4"] == "127.0.0.2", devs
    assert by["00000001"]["type"] == "Zelvorn" and by["00000001"]["status"] == "00100", devs
    assert "DYNAMIC" in e.trace()

    # The requests the device saw: 43 bytes, the interface text, the tag.
    with open(rec1) as f:
        udp = [json.loads(line) for line in f if '"udp"' in line]
    req = bytes.fromhex(udp[0]["hex"])
    assert udp[0]["from"] == "10.77.1.1" and len(req) == 43, udp[0]
    assert req[4:16] == b"Zelvorn" + bytes(1) + b"000" + bytes(1) and req[16:29] == b"10.77.1.1/24\0", req
    assert req[35:39] == b"\0\0\0\0", req
    # The static host got DEVICE STATUS requests with the client's SID.
    with open(recs) as f:
        tcp = [json.loads(line) for line in f]
    assert tcp[0]["id"] == 6 and tcp[0]["param"] == 0, tcp[0]
    sid = tcp[0]["payload"]
    assert sid.startswith("DEVICE STATUS;SID=") and len(sid) == 54, sid
    trace = e.trace()
    assert "Network interface: 10.77.1.1 located!" in trace
    assert "10.77.1.5 located" not in trace
    assert "127.0.0.1 located" not in trace
    # Device answers never count as another PC's request.
    assert "stop sending" not in trace

    # Device 1 falls silent and drops out after its validity.
    with open(ctl1, "w") as f:
        json.dump({"silent": True}, f)
    silent_at = time.monotonic()
    wait_for("device 1 removed", lambda: "00000001" not in serials(e.devices()))
    # Validity 2.5 s plus up to one expiry pass; generous for loaded machines.
    assert time.monotonic() - silent_at < 2.5 + 1.0 + 8.0
    assert any(ev["source"] == "Zelvorn" and ev["type"] == 2 and ev["text"].startswith("Removed device:: Zelvorn")
               and "Serial:    00000001" in ev["text"] for ev in e.events())
    assert "00000002" in serials(e.devices())

    # An address added to an interface brings device 5 in; removing it stops
    # that interface's thread and the device expires.
    assert "00000005" not in serials(e.devices())
    sh("ip", "addr", "add", "10.77.3.1/24", "dev", "vz3")
    wait_for("device 5 listed", lambda: "00000005" in serials(e.devices()))
    assert "Network interfaces have been changed!" in e.trace()
    sh("ip", "addr", "del", "10.77.3.1/24", "dev", "vz3")
    wait_for("thread stopped", lambda: "Network interface: 10.77.3.1 switched down!" in e.trace())
    wait_for("device 5 expired", lambda: "00000005" not in serials(e.devices()))

    # An Interfaces value of 0 restarts that interface's thread; it reads 1 afterwards.
    e.zreg("add", INTERFACES, "/v", "10.77.2.1", "/t", "REG_DWORD", "/d", "0")
    wait_for("reinitialised", lambda: "Network interface: 10.77.2.1 switched down!" in e.trace())
    wait_for("restarted", lambda: e.trace().count("Network interface: 10.77.2.1 located!") == 2)
    assert "#### Network interface thread for 10.77.2.1 will be reinitialized!" in e.trace()
    assert "0x1" in e.zreg("query", INTERFACES, "/v", "10.77.2.1")

    # Static device falls silent and expires after its own validity.
    with open(ctls, "w") as f:
        json.dump({"silent": True}, f)
    wait_for("static device expired", lambda: "00000003" not in serials(e.devices()))

    # Dynamic lifetime: once the locator mutex is gone, it ends after 3 s.
    assert app.poll() is None
    os.close(lock)
    gone_at = time.monotonic()
    rc = app.wait(timeout=10)
    elapsed = time.monotonic() - gone_at
    assert rc == 0, rc
    # It was last seen up to one check (1 s) before it went.
    assert 1.9 <= elapsed <= 12.0, elapsed
    trace = e.trace()
    assert "TTL --> 3s     TIMEOUT STARTED" in trace and "EXIT" in trace
    assert e.mailslot("GETVERSION") is None  # the server has gone with it


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
