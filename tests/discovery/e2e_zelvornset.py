#!/usr/bin/env python3
"""End to end: zelvornset against the service-manager stand-in (services in
the registry store, the service program as a process) and real zelvornapp
processes, in private network and process namespaces (so /termapp meets
only this test's zelvornapp)."""
import os
import shutil
import subprocess
import sys

from nsharness import BIN, run_in_namespace, wait_for

KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zelvorn Service"


def exe_name(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return None


def scenario(e):
    folder = os.path.join(e.root, "prog")
    os.makedirs(folder)
    zset = os.path.join(folder, "zelvornset")
    shutil.copy(os.path.join(BIN, "zelvornset"), zset)

    def run(*args):
        return subprocess.run([zset, *args], env=e.env, capture_output=True, timeout=60).returncode

    def query(name):
        r = subprocess.run([os.path.join(BIN, "zreg"), "query", KEY, "/v", name], env=e.env,
                           capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def service_pid():
        try:
            with open(os.path.join(e.root, "run", "services", "Zelvorn Service.pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    # Without the service program: registered, nothing runs, exit 0.
    assert run("/install") == 0
    assert "zelvornservice.exe" in query("ImagePath") and service_pid() is None
    assert run("/uninstall") == 0 and query("ImagePath") is None

    shutil.copy(os.path.join(BIN, "zelvornservice_sim"), os.path.join(folder, "zelvornservice.exe"))
    assert run("/INSTALL") == 0
    assert os.path.join(folder, "zelvornservice.exe") in query("ImagePath")
    assert "This service collects information of Zelvorn devices." in query("Description")
    assert "Zelvorn Service" in query("DisplayName")
    assert "0x2" in query("Start") and "0x10" in query("Type") and "0x1" in query("ErrorControl")
    assert "LocalSystem" in query("ObjectName")
    pid = wait_for("service started", service_pid)
    assert exe_name(pid) == "zelvornservice.exe"
    # An existing service is left as it is.
    assert run("/install") == 0 and service_pid() == pid
    assert run("/Uninstall") == 0 and query("ImagePath") is None
    wait_for("service stopped", lambda: exe_name(pid) is None)
    assert run("/uninstall") == 0  # no such service: still 0

    # Switches are whole arguments.
    assert run("/install", "now") == 255 and query("ImagePath") is None
    assert run() == 255 and run("/help") == 255

    # /termapp ends every zelvornapp and nothing else.
    assert run("/termapp") == 0
    apps = [e.spawn([os.path.join(BIN, "zelvornapp")]) for _ in range(2)]
    decoy_path = os.path.join(folder, "zelvornapp-helper")
    shutil.copy("/bin/sleep", decoy_path)
    decoy = e.spawn([decoy_path, "300"])
    other = e.spawn(["sleep", "300"])
    wait_for("zelvornapp running", lambda: all(exe_name(a.pid) == "zelvornapp" for a in apps), timeout=60)
    assert run("/TERMAPP") == 0
    for a in apps:
        a.wait(timeout=10)
    assert decoy.poll() is None and other.poll() is None


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario, own_pids=True))
