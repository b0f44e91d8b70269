#!/usr/bin/env python3
"""End to end, a static-devices file as Windows programs often write it:
UTF-16 LE with its byte-order mark, CR LF, a section name with a non-ASCII
letter and blanks around the key. zelvornapp polls the host it names and
lists the device; the file is left as it was, byte for byte."""
import os
import sys

from nsharness import BIN, SETTINGS, hold_locator_mutex, run_in_namespace, serials, sh, wait_for

TEXT = "; statische Ger\u00e4te\r\n[Pr\u00fcfstand]\r\n  ipaddress =  127.0.0.2 \r\n"


def scenario(e):
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 2500),
                        ("Time Network Changes", 200), ("Time Request Gap IFSTATIC", 300),
                        ("Time Response Valid IFSTATIC", 2500), ("DebugView", 1)):
        e.setting(name, value)
    ini = os.path.join(e.root, "static.ini")
    data = b"\xff\xfe" + TEXT.encode("utf-16-le")
    with open(ini, "wb") as f:
        f.write(data)
    e.zreg("add", SETTINGS, "/v", "Zelvorn INI-File Static Devices", "/t", "REG_SZ", "/d", ini)
    e.simulator([], "static", "--tcp-address", "127.0.0.2", "--serial", "00000010", "--no-multicast")

    lock = hold_locator_mutex(e.root)
    e.spawn([os.path.join(BIN, "zelvornapp"), "/dynamic"])
    devs = wait_for("the static device", lambda: "00000010" in serials(e.devices()) and e.devices())
    assert {d["serial"]: d["ipv4"] for d in devs}["00000010"] == "127.0.0.2", devs
    with open(ini, "rb") as f:
        assert f.read() == data
    os.close(lock)


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
