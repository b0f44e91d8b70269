"""Network-namespace harness for the device-side end-to-end tests.

A test runs itself again inside `unshare --user --map-root-user --net`
(run_in_namespace); each simulated device gets a child network namespace
joined to the test's namespace by a veth pair vzK/vzKd with the addresses
10.77.K.1 (PC) and 10.77.K.2 (device). Exit code 77 means skipped."""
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


def reexec_in_namespace(script, own_pids=False):
    env = dict(os.environ, ZV_IN_NETNS="1")
    # With own_pids the run sees only its own processes (a program that
    # lists and ends processes by name must not meet other tests' ones).
    spaces = ["--user", "--map-root-user", "--net"] + (["--pid", "--fork", "--mount-proc"] if own_pids else [])
    probe = subprocess.run(["unshare"] + spaces + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: user and network namespaces are not available here:",
              probe.stderr.decode().strip())
        return SKIP
    return subprocess.run(["unshare"] + spaces + [sys.executable, os.path.abspath(script)] + sys.argv[1:],
                          env=env).returncode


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
        # An error answer is printed too, and ends the tool with 1.
        return json.loads(r.stdout) if r.returncode in (0, 1) and r.stdout else None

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
            with open(os.path.join(self.root, "eventlog", "events.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(what, cond, timeout=20.0):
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




def run_in_namespace(script, scenario, own_pids=False):
    if os.environ.get("ZV_IN_NETNS") != "1":
        return reexec_in_namespace(script, own_pids)
    e = Env()
    try:
        scenario(e)
    except Exception:
        sys.stderr.write("---- trace ----\n" + e.trace()[-6000:])
        raise
    finally:
        e.close()
    print(os.path.basename(script) + ": OK")
    return 0
