#!/usr/bin/env python3
"""End to end: zelvornapp in a private network namespace with simulated
devices, each in its own child namespace behind a veth pair.

Runs itself again inside `unshare --user --map-root-user --net`; exits 77
(skipped) when namespaces cannot be made here."""
import fcntl
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("ZV_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("ZV_BUILD_DIR", os.path.join(SRC, "build"))
BIN = os.path.join(BUILD, "bin")
SIM = os.path.join(SRC, "sim", "device", "zelvorn_device.py")
SETTINGS = r"HKLM\Software\Tessan Brannoc GmbH\Zelvorn\Settings"
INTERFACES = r"HKLM\SOFTWARE\Tessan Brannoc GmbH\Zelvorn\Interfaces"


def reexec_in_namespace():
    env = dict(os.environ, ZV_IN_NETNS="1")
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        print("SKIP: user and network namespaces are not available here:",
              probe.stderr.decode().strip())
        return SKIP
    return subprocess.run(["unshare", "--user", "--map-root-user", "--net", sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode


def sh(*cmd, check=True):
    r = subprocess.run(list(cmd), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), r.stderr.strip()))
    return r


class Env:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zvd.", dir="/tmp")
        self.procs = []
        self.env = dict(os.environ, ZELVORN_ROOT=self.root,
                        ZELVORN_DEBUG_OUTPUT=os.path.join(self.root, "trace.txt"))
        os.environ["ZELVORN_ROOT"] = self.root

    def zreg(self, *args):
        r = subprocess.run([os.path.join(BIN, "zreg")] + list(args), env=self.env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("zreg %s: %s" % (args, r.stderr))
        return r.stdout

    def setting(self, name, value):
        self.zreg("add", SETTINGS, "/v", name, "/t", "REG_DWORD", "/d", str(value))

    def spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, env=self.env, **kw)
        self.procs.append(p)
        return p

    def device_namespace(self, k, pc_address=True):
        holder = self.spawn(["unshare", "--net", "sleep", "3600"])
        pid = str(holder.pid)
        for _ in range(200):  # until the holder has its own namespace
            if os.readlink("/proc/%s/ns/net" % pid) != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.01)
        pc, dev = "vz%d" % k, "vz%dd" % k
        sh("ip", "link", "add", "name", pc, "type", "veth", "peer", "name", dev)
        sh("ip", "link", "set", dev, "netns", pid)
        if pc_address:
            sh("ip", "addr", "add", "10.77.%d.1/24" % k, "dev", pc)
        sh("ip", "link", "set", pc, "up")
        inside = ["nsenter", "-t", pid, "-n"]
        sh(*inside, "ip", "addr", "add", "10.77.%d.2/24" % k, "dev", dev)
        sh(*inside, "ip", "link", "set", dev, "up")
        sh(*inside, "ip", "link", "set", "lo", "up")
        return inside

    def simulator(self, prefix, name, *args):
        rec = os.path.join(self.root, name + ".jsonl")
        ctl = os.path.join(self.root, name + ".control.json")
        p = self.spawn(prefix + [sys.executable, SIM, "--record", rec, "--control", ctl] + list(args),
                       stdout=subprocess.PIPE, text=True)
        line = p.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError("simulator %s did not start" % name)
        return rec, ctl

    def mailslot(self, *args):
        r = subprocess.run([os.path.join(BIN, "zmailslot"), "--json"] + list(args), env=self.env,
                           capture_output=True, text=True)
        return json.loads(r.stdout) if r.returncode == 0 and r.stdout else None

    def devices(self):
        reply = self.mailslot("GETINFO")
        return [] if reply is None else reply["devices"]

    def trace(self):
        try:
            with open(os.path.join(self.root, "trace.txt")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def events(self):
        try:
            with open(os.path.join(self.root, "eventlog", "events.jsonl")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(what, cond, timeout=8.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for: " + what)


def serials(devs):
    return [d["serial"] for d in devs]


def hold_locator_mutex(root):
    d = os.path.join(root, "run", "mutex")
    os.makedirs(d, exist_ok=True)
    fd = os.open(os.path.join(d, "Zelvorn-LOCATOR-IN-USE"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK, 0, 0, 0, 0))
    return fd


def scenario(e):
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 1500),
                        ("Time Network Changes", 200), ("Time Request Gap IFSTATIC", 300),
                        ("Time Response Valid IFSTATIC", 1500),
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
    assert time.monotonic() - silent_at < 1.5 + 1.0 + 2.0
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
    assert 1.9 <= elapsed <= 6.0, elapsed
    trace = e.trace()
    assert "TTL --> 3s     TIMEOUT STARTED" in trace and "EXIT" in trace
    assert e.mailslot("GETVERSION") is None  # the server has gone with it


def main():
    if os.environ.get("ZV_IN_NETNS") != "1":
        return reexec_in_namespace()
    e = Env()
    try:
        scenario(e)
    except Exception:
        sys.stderr.write("---- trace ----\n" + e.trace()[-6000:])
        raise
    finally:
        e.close()
    print("discovery end-to-end: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
