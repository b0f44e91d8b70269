"""Starts the real protocol server for the end-to-end tests: inside a private
network namespace (port 4500 is fixed), with a fresh ZELVORN_ROOT.

The server of a run is a parameter: ZV_SERVER names it ("j2534", the
default, or "vector"), so that one test file runs against both servers
(ctest registers it once per server, see zv_add_pytest_servers). For
linkserv_j2534 the simulated J2534 device is registered through zreg;
linkserv_vector finds the simulated XL library build/lib/libvxlapi.so
through its run path. Both simulators read the same scenario, capture,
bus-endpoint and trace variables."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

DEVICE_KEY = r"HKLM\Software\PassThruSupport.04.04"
DEVICE_NAME = "ZelvornSim"

SERVERS = ("j2534", "vector")
SERVER = os.environ.get("ZV_SERVER") or "j2534"
if SERVER not in SERVERS:
    raise SystemExit("ZV_SERVER must be one of %s, not %r" % (", ".join(SERVERS), SERVER))
PROGRAMS = {"j2534": "linkserv_j2534", "vector": "linkserv_vector"}
DEFAULT_ARGS = {"j2534": (DEVICE_NAME,), "vector": ()}


def only(*servers):
    """Skips a test class or method unless this run's server is one of `servers`."""
    import unittest
    return unittest.skipUnless(SERVER in servers, "%s only" % "/".join(servers))


def build_dir():
    return os.environ.get("ZV_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")


def program(name):
    return os.path.join(build_dir(), "bin", name)


def simulator_library():
    return os.path.join(build_dir(), "lib", "libzelvorn_j2534sim.so")


def xl_library():
    return os.path.join(build_dir(), "lib", "libvxlapi.so")


def fixture_library(name="zv_passthru_fixture"):
    return os.path.join(build_dir(), "tests", "lib%s.so" % name)


def device_library():
    """The simulated J2534 device; the start-up fixture until the simulator
    is part of the build."""
    sim = simulator_library()
    return sim if os.path.exists(sim) else fixture_library()


def enter_private_network(argv=None):
    """Re-runs this script in a private user and network namespace with
    loopback up, unless that has happened already."""
    if os.environ.get("ZV_PRIVATE_NET") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, ZV_PRIVATE_NET="1")
    cmd = ["unshare", "--user", "--map-root-user", "--net", sys.executable,
           os.path.abspath(sys.argv[0])] + list(sys.argv[1:] if argv is None else argv)
    sys.stdout.flush()
    os.execvpe("unshare", cmd, env)


class Root:
    """A fresh ZELVORN_ROOT with its registry store and debug output."""

    def __init__(self, path=None):
        self.owned = path is None
        self.path = path or tempfile.mkdtemp(prefix="zv-e2e-")
        os.makedirs(self.path, exist_ok=True)
        self.debug_file = os.path.join(self.path, "debug-output.log")

    def env(self, extra=None):
        env = dict(os.environ, ZELVORN_ROOT=self.path, ZELVORN_DEBUG_OUTPUT=self.debug_file)
        env.update(extra or {})
        return env

    def zreg(self, *args):
        subprocess.run([program("zreg")] + list(args), env=self.env(), check=True,
                       stdout=subprocess.DEVNULL)

    def register_device(self, name=DEVICE_NAME, library=None):
        self.zreg("add", DEVICE_KEY + "\\" + name, "/v", "FunctionLibrary", "/t", "REG_SZ",
                  "/d", library or device_library(), "/f")

    def prepare_device(self, library=None):
        """What this run's server needs before it starts: the J2534 device is
        registered; the Vector server is linked against its XL library."""
        if SERVER == "j2534":
            self.register_device(library=library or simulator_library())

    def debug_text(self):
        try:
            with open(self.debug_file, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def remove(self):
        if self.owned:
            shutil.rmtree(self.path, ignore_errors=True)


class Server:
    """This run's server (or `server`, or the program file `path`), with its
    default arguments unless `args` are given."""

    def __init__(self, root, args=None, env=None, server=None, path=None):
        self.root = root
        self.kind = server or SERVER
        if args is None:
            args = DEFAULT_ARGS[self.kind]
        self.proc = subprocess.Popen([path or program(PROGRAMS[self.kind])] + list(args),
                                     env=root.env(env), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)

    def wait(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        self.stdout = self.proc.stdout.read().decode("latin-1")
        self.stderr = self.proc.stderr.read().decode("latin-1")
        self.proc.stdout.close()
        self.proc.stderr.close()
        # Exit codes are 8-bit: -7 arrives as 249.
        code = self.proc.returncode
        return code - 256 if code > 127 else code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
