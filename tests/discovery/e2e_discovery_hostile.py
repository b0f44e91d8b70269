#!/usr/bin/env python3
"""End to end, hostile datagrams: empty and malformed datagrams on both
multicast groups leave zelvornapp's receivers running, so device answers that
follow are still listed; an 8-bit (Latin-1) device alias comes out of
zmailslot, as JSON and as text, and into the event log as UTF-8."""
import json
import os
import subprocess
import sys
import time

from nsharness import BIN, hold_locator_mutex, run_in_namespace, serials, sh, wait_for

SENDER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
for group in ("239.255.1.2", "239.255.1.1"):
    for payload in (b"", b"", b"\x00", b"Zelvorn", bytes(2000)):
        s.sendto(payload, (group, 7403))
print("sent")
"""


ALIAS = "Caf\u00e9 M\u00fcller"  # the simulated device sends it in Latin-1


def scenario(e):
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 2500),
                        ("Time Network Changes", 200), ("DebugView", 1)):
        e.setting(name, value)
    ns1 = e.device_namespace(1)
    _, ctl1 = e.simulator(ns1, "dev1", "--address", "10.77.1.2", "--serial", "00000001",
                          "--silent", "--alias", ALIAS)

    lock = hold_locator_mutex(e.root)
    e.spawn([os.path.join(BIN, "zelvornapp")])
    wait_for("interface located", lambda: "Network interface: 10.77.1.1 located!" in e.trace())
    # Let the receivers open before the hostile datagrams arrive.
    time.sleep(0.5)
    out = subprocess.run(ns1 + [sys.executable, "-c", SENDER, "10.77.1.2"], capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == "sent", out
    time.sleep(0.5)

    # The device starts answering only now: its answers must still be taken.
    with open(ctl1, "w") as f:
        json.dump({"silent": False}, f)
    devs = wait_for("device listed after hostile datagrams",
                    lambda: "00000001" in serials(e.devices()) and e.devices())
    assert [d["ipv4"] for d in devs if d["serial"] == "00000001"] == ["10.77.1.2"], devs
    # The alias's Latin-1 bytes reach the tool's outputs as UTF-8.
    raw = subprocess.run([os.path.join(BIN, "zmailslot"), "--json", "GETINFO"], env=e.env,
                         capture_output=True, check=True).stdout
    assert json.loads(raw.decode("utf-8"))["devices"][0]["alias"] == ALIAS, raw
    raw = subprocess.run([os.path.join(BIN, "zmailslot"), "GETINFO"], env=e.env,
                         capture_output=True, check=True).stdout
    assert ('alias="%s"' % ALIAS) in raw.decode("utf-8"), raw
    # ... and the event log's record of the new device: every line is JSON.
    with open(os.path.join(e.root, "eventlog", "events.jsonl"), "rb") as f:
        records = [json.loads(line.decode("utf-8")) for line in f]
    added = [r["text"] for r in records if r["text"].startswith("Added device:") and "00000001" in r["text"]]
    assert added and "\tAlias:     %s\n" % ALIAS in added[0], records
    os.close(lock)


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
