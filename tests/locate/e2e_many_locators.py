#!/usr/bin/env python3
"""End to end: forty programs, each a zlocate session with its own reply
slot, ask zelvornapp for the device list at the same moment. zelvornapp is
held stopped while they ask, so far more requests wait than the request
slot's queue takes at once; once it goes on, every program gets the list."""
import fcntl
import os
import select
import shlex
import signal
import socket
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
from nsharness import BIN, run_in_namespace, sh, wait_for  # noqa: E402

PROGRAMS = 40


class Session:
    """One `zlocate run` program: one command per line, answered by its
    output and a line "= CODE"."""

    def __init__(self, env):
        self.p = env.spawn([os.path.join(BIN, "zlocate"), "run"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def answer(self):
        out = []
        while True:
            text = self.p.stdout.readline()
            if not text:
                raise AssertionError("zlocate ended")
            text = text.rstrip("\n")
            if text.startswith("= "):
                return int(text[2:]), out
            out.append(text)

    def settled(self):
        """True once the program has read everything sent to it and its main
        thread sleeps: from reading its command to writing the request it
        never does (nothing on that way waits), so the request has been
        written, or is waiting for room, or has failed."""
        left = bytearray(4)
        fcntl.ioctl(self.p.stdin.fileno(), termios.FIONREAD, left)
        if int.from_bytes(left, sys.byteorder) != 0:
            return False
        with open("/proc/%d/stat" % self.p.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"


def slot_full(path):
    """True while zelvornapp's request slot holds as many messages as its
    queue takes (a probe that writes nothing)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        probe.connect(path)
        poller = select.poll()
        poller.register(probe, select.POLLOUT)
        return not poller.poll(0)
    finally:
        probe.close()


def scenario(e):
    sh("ip", "link", "set", "lo", "up")
    for name, value in (("Time Request", 300), ("Time Master", 3000), ("Time Response Valid", 60000),
                        ("Time Network Changes", 200), ("Time Multicast Request Allowed", 4000),
                        ("Time Init Wait", 300)):
        e.setting(name, value)
    e.simulator(e.device_namespace(1), "dev1", "--address", "10.77.1.2", "--serial", "00000001")
    # Started here, so the sessions' Initialize finds it running and the
    # test knows which process to hold.
    app = e.spawn([os.path.join(BIN, "zelvornapp")])
    wait_for("the device listed", lambda: len(e.devices()) == 1)

    sessions = [Session(e) for _ in range(PROGRAMS)]
    for s in sessions:
        s.send("list")
    for s in sessions:
        code, out = s.answer()
        assert code == 0 and out[0] == "1 device(s)", (code, out)

    request_slot = os.path.join(e.root, "run", "mailslot", "zelvorn_out")
    os.kill(app.pid, signal.SIGSTOP)
    try:
        for s in sessions:
            s.send("list")
        # Every program has sent its request and the slot's queue is full:
        # the requests beyond it wait for room.
        wait_for("every request written or waiting",
                 lambda: all(s.settled() for s in sessions) and slot_full(request_slot), 10)
    finally:
        os.kill(app.pid, signal.SIGCONT)
    answers = [s.answer() for s in sessions]
    failed = [a for a in answers if a[0] != 0]
    assert not failed, "%d of %d got no list: %s" % (len(failed), PROGRAMS, failed[:3])
    for code, out in answers:
        assert out[0] == "1 device(s)" and dict(w.split("=", 1) for w in shlex.split(out[1]))["serial"] == "00000001", out
    for s in sessions:
        s.p.stdin.close()
    for s in sessions:
        assert s.p.wait(timeout=60) == 0


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
