#!/usr/bin/env python3
"""End to end: zelvornset against the service-manager stand-in (services in
the registry store, the service program as a process) and real zelvornapp
processes, in private network and process namespaces (so /termapp meets
only this test's zelvornapp)."""
import os
import shutil
import signal
import subprocess
import sys
import time

from nsharness import BIN, run_in_namespace, wait_for

KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Zelvorn Service"


def exe_name(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return None


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def start_tick(pid):
    """The process's start time in clock ticks after boot (/proc/PID/stat
    field 22), what the service manager tells its processes apart by."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def tick_now():
    return int(time.clock_gettime(time.CLOCK_BOOTTIME) * os.sysconf("SC_CLK_TCK"))


def spawn_with_pid(e, cmd, pid):
    """Starts cmd with the identifier pid when the namespace lets this test
    (its root) choose the next identifier."""
    try:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
    except OSError:
        pass
    return e.spawn(cmd)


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

    record = os.path.join(e.root, "run", "services", "Zelvorn Service.pid")

    def service_pid():
        try:
            with open(record) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    # Without the service program: registered, nothing runs, exit 0, and
    # the debugger output and the event log name the missing program.
    assert run("/install") == 0
    assert "zelvornservice.exe" in query("ImagePath") and service_pid() is None
    missing = [line for line in e.trace().splitlines() if "does not exist" in line]
    assert len(missing) == 1 and "zelvornservice.exe" in missing[0], e.trace()
    assert query("ImagePath").split("REG_EXPAND_SZ")[1].strip() in missing[0], (missing, query("ImagePath"))
    events = [ev for ev in e.events() if ev["source"] == "zelvornset"]
    assert len(events) == 1 and events[0]["type"] == 2 and "zelvornservice.exe" in events[0]["text"], events
    assert run("/uninstall") == 0 and query("ImagePath") is None

    program = os.path.join(folder, "zelvornservice.exe")
    # /uninstall stops the process the service manager started, whatever
    # its program runs as: a script runs as its interpreter, a link as its
    # target. The next /install then starts exactly one copy.
    script = ("#!%s\nimport signal, sys, time\n"
              "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n"
              "while True:\n    time.sleep(60)\n" % sys.executable)
    kinds = [("script", lambda: write_script(program, script)),
             ("link", lambda: os.symlink(os.path.join(BIN, "zelvornservice_sim"), program))]
    for kind, make in kinds:
        make()
        assert run("/install") == 0, kind
        pid = wait_for("%s service started" % kind, service_pid)
        assert exe_name(pid) not in (None, "zelvornservice.exe"), (kind, exe_name(pid))
        assert run("/uninstall") == 0 and query("ImagePath") is None, kind
        wait_for("%s service stopped" % kind, lambda: exe_name(pid) is None)
        assert not os.path.exists(record), kind
        assert run("/install") == 0 and run("/uninstall") == 0, kind
        os.unlink(program)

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

    # An identifier that another process reuses after the service ended is
    # not the service: /uninstall deletes the service and leaves the other
    # process (even one of the same program name) alone.
    shutil.copy(os.path.join(BIN, "zelvornservice_sim"), os.path.join(folder, "zelvornservice.exe"))
    assert run("/install") == 0
    pid = wait_for("service started", service_pid)
    started = start_tick(pid)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)  # this test is the namespace's init, so the orphan is its child
    # A process started within the service's own clock tick has its start
    # time too: the one that reuses the identifier starts in a later tick.
    wait_for("a clock tick after the service's start", lambda: tick_now() > started)
    decoy = spawn_with_pid(e, [os.path.join(folder, "zelvornservice.exe")], pid)
    if decoy.pid != pid:  # no way to pick identifiers here: the record is pointed at the decoy instead
        with open(record) as f:
            fields = f.read().split()
        with open(record, "w") as f:
            f.write(" ".join([str(decoy.pid)] + fields[1:]) + "\n")
    wait_for("decoy running", lambda: exe_name(decoy.pid) == "zelvornservice.exe")
    assert run("/uninstall") == 0 and query("ImagePath") is None
    assert decoy.poll() is None, "a process that reused the service's identifier was stopped"
    decoy.kill()
    decoy.wait()
    os.unlink(os.path.join(folder, "zelvornservice.exe"))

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
