#!/usr/bin/env python3
"""An ECU written in Python joins the simulator's virtual bus through the
external endpoint (ZELVORN_SIM_BUS) and talks with a tester that drives
libzelvorn_j2534sim.so, in the SocketCAN frame layouts."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("ZV_BUILD_DIR", "build")
DRIVER = os.path.join(BUILD, "tests", "sim_j2534_driver")
LIBRARY = os.path.abspath(os.path.join(BUILD, "lib", "libzelvorn_j2534sim.so"))

CAN_EFF_FLAG = 0x80000000
CAN_FRAME = struct.Struct("=IB3x8s")      # struct can_frame, 16 bytes
CANFD_FRAME = struct.Struct("=IBBxx64s")  # struct canfd_frame, 72 bytes


def can_frame(can_id, data, extended=False):
    return CAN_FRAME.pack(can_id | (CAN_EFF_FLAG if extended else 0), len(data), bytes(data).ljust(8, b"\0"))


class PythonEcu(threading.Thread):
    """Answers 3E 00 on 7E1 with 7E 00 on 7E9 and records what it hears."""

    def __init__(self, bus_path, own_path):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(own_path)
        self.sock.settimeout(0.1)
        self.bus_path = bus_path
        self.heard = []
        self.stop = threading.Event()

    def send(self, datagram):
        self.sock.sendto(datagram, self.bus_path)

    def join(self, timeout=None):
        self.stop.set()
        super().join(timeout)
        self.sock.close()

    def run(self):
        while not self.stop.is_set():
            try:
                datagram = self.sock.recv(128)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(datagram) == CAN_FRAME.size:
                word, length, data = CAN_FRAME.unpack(datagram)
                fd = False
            elif len(datagram) == CANFD_FRAME.size:
                word, length, _flags, data = CANFD_FRAME.unpack(datagram)
                fd = True
            else:
                continue
            extended = bool(word & CAN_EFF_FLAG)
            can_id = word & (0x1FFFFFFF if extended else 0x7FF)
            payload = data[:length]
            self.heard.append((can_id, extended, fd, payload.hex().upper()))
            if can_id == 0x7E1 and not extended and payload[:3] == b"\x02\x3e\x00":
                self.send(can_frame(0x7E9, b"\x02\x7e\x00"))


class ExternalBusPeer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zvsim-bus.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bus_path = os.path.join(self.dir, "bus.sock")
        self.env = dict(os.environ, ZELVORN_ROOT=self.dir, ZELVORN_SIM_BUS=self.bus_path,
                        ZELVORN_SIM_PCAP=os.path.join(self.dir, "bus.pcap"))
        self.env.pop("ZELVORN_SIM_SCENARIO", None)

    def start_driver(self, *commands):
        return subprocess.Popen([DRIVER, LIBRARY, *commands], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def keep_sending(self, ecu, driver, datagrams, until=lambda: False):
        """The endpoint appears when the tester opens the device, but the
        tester hears frames only once its filters are set: repeat the
        datagrams until the tester is done (or `until` holds)."""
        deadline = time.monotonic() + 30
        while driver.poll() is None and not until() and time.monotonic() < deadline:
            try:
                for datagram in datagrams:
                    ecu.send(datagram)
            except (FileNotFoundError, ConnectionRefusedError):
                pass
            time.sleep(0.05)

    def test_python_ecu_answers_the_tester(self):
        ecu = PythonEcu(self.bus_path, os.path.join(self.dir, "ecu.sock"))
        ecu.start()
        self.addCleanup(ecu.join, 2)
        driver = self.start_driver("expect", "123", "20000", "uds", "7E1", "7E9", "3E00",
                                   "send", "18DA10F1", "0102", "uds", "7E0", "7E8", "3E00", "wait", "200")
        self.keep_sending(ecu, driver, [can_frame(0x123, b"\xaa")],
                          until=lambda: any(h[0] == 0x7E1 for h in ecu.heard))
        out, err = driver.communicate(timeout=60)
        self.assertEqual(driver.returncode, 0, out + err)
        self.assertEqual(out.splitlines(), ["frame 123 AA", "response 7E00", "response 7E00"])

        heard = list(ecu.heard)
        self.assertIn((0x7E1, False, False, "023E00"), heard)            # the tester's request
        self.assertIn((0x18DA10F1, True, False, "0102"), heard)          # 29-bit, top bit set
        self.assertIn((0x7E8, False, False, "027E00AAAAAAAAAA"), heard)  # the built-in ECU's answer
        self.assertNotIn(0x123, [h[0] for h in heard])                   # never its own frames
        self.assertNotIn(0x7E9, [h[0] for h in heard])

    def test_bad_datagrams_only_join(self):
        ecu = PythonEcu(self.bus_path, os.path.join(self.dir, "ecu.sock"))
        ecu.start()
        self.addCleanup(ecu.join, 2)
        driver = self.start_driver("expect", "124", "20000")
        self.keep_sending(ecu, driver, [
            b"join",                                                  # not a frame: joins only
            b"\0" * 15,                                               # wrong size
            struct.pack("=IB3x8s", 0x40000124, 0, b"\0" * 8),         # remote frame
            struct.pack("=IB3x8s", 0x124, 9, b"\0" * 8),              # length past the frame
            CANFD_FRAME.pack(0x124, 12, 0x04, bytes(range(12)).ljust(64, b"\0")),  # FD: not for a CAN channel
            can_frame(0x124, b"\x01\x02"),
        ])
        out, err = driver.communicate(timeout=60)
        self.assertEqual(driver.returncode, 0, out + err)
        self.assertEqual(out.splitlines(), ["frame 124 0102"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
