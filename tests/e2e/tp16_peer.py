"""A TP1.6 ECU of its own on the simulator's external bus endpoint
(ZELVORN_SIM_BUS), written from the frame formats alone: bus class 1,
address 1, set-up answer, parameter answer, the emulated 5-baud
initialisation with key bytes 6B 8F, then KWP2000 requests and answers in
data frames, numbered from SN 0 as every ECU message after the tester's
begins. With `keep_alive_first` its keep-alive `10` goes out right behind
each request's last frame, before the answer, which waits for the tester's
acknowledgement of it. A request it has no answer for gets none (a tester
present among them). Event-driven: it only ever answers a frame of the
tester."""

import os
import select
import shutil
import socket
import struct
import tempfile
import threading

import isotp_session as s
import serverharness as h
import tp16_session as t

CAN_FRAME = struct.Struct("=IB3x8s")
SETUP_ID = 0x2D0        # the tester's set-up requests (class 1, tester 0)
SETUP_ANSWER_ID = 0x2E1  # 0x2E0 + the ECU's address 1
BASE = 0x300            # class 1 connection identifiers
OWN_LOW = 0x40          # it sends on 0x340
KEY_BYTES = (0x6B, 0x8F)


def asks_ack(b0):
    return b0 >> 4 <= 1


def is_last(b0):
    return b0 & 0x10 != 0


def kwp_message(tester, data):
    """An answer with target and source bytes and its checksum."""
    msg = bytes([0x80 + len(data), tester, 0x10]) + bytes(data)
    return msg + bytes([sum(msg) & 0xFF])


def frames_of(msg):
    """Frames of 7 bytes from SN 0; the last one asks for an acknowledgement."""
    count = (len(msg) + 6) // 7
    out = []
    for i in range(count):
        op = 1 if i + 1 == count else 2
        out.append(bytes([op << 4 | i & 0x0F]) + msg[7 * i:7 * i + 7])
    return out


class Tp16Ecu(threading.Thread):
    """`answers` maps a request's service bytes to the answer's data."""

    def __init__(self, bus_path, own_path, answers, keep_alive_first=False):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(own_path)
        self.bus_path = bus_path
        self.answers = {bytes(k): bytes(v) for k, v in answers.items()}
        self.keep_alive_first = keep_alive_first
        self.tester_id = None
        self.phase = "idle"
        self.rx = b""
        self.rx_sn = 0
        self.waiting = None   # ("keep-alive", frames) or ("answer", frames, awaited ack)
        self.requests = []    # the service bytes of every request taken
        self.stopping = threading.Event()
        self.sock.sendto(b"join", bus_path)

    def stop(self):
        self.stopping.set()
        self.join(5)
        self.sock.close()

    def send(self, can_id, data):
        try:
            self.sock.sendto(CAN_FRAME.pack(can_id, len(data), bytes(data).ljust(8, b"\0")), self.bus_path)
        except OSError:  # the server has gone
            self.stopping.set()

    def own(self, data):
        self.send(BASE + OWN_LOW, data)

    def run(self):
        while not self.stopping.is_set():
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            datagram = self.sock.recv(128)
            if len(datagram) != CAN_FRAME.size:
                continue
            can_id, length, data = CAN_FRAME.unpack(datagram)
            if length == 0 or length > 8 or can_id & 0x80000000:
                continue
            frame = data[:length]
            if can_id == SETUP_ID:
                self.setup(frame)
            elif can_id == self.tester_id:
                self.connection(frame)

    def setup(self, d):
        if len(d) < 3 or d[0] != 1 or d[1] != 0xC0:
            return
        self.tester_id = BASE + d[2]
        self.phase = "parameters"
        self.waiting = None
        self.send(SETUP_ANSWER_ID, [0x00, 0xD0, OWN_LOW])

    def connection(self, d):
        if d[0] == 0xA8:
            self.phase = "idle"
            self.tester_id = None
            return
        step = getattr(self, "on_" + self.phase.replace("-", "_"))
        step(d)

    # ---- set-up and initialisation ------------------------------------
    def on_parameters(self, d):
        if d[0] == 0xA0 and len(d) >= 6:
            self.own([0xA1, 0x0F, 0x8A, 0xFF, 0x05, 0xFF])
            self.phase = "address"

    def on_address(self, d):
        if len(d) >= 2 and d[0] & 0xC0 == 0 and d[1] == 0x01:
            if asks_ack(d[0]):
                self.own([0xB1])
            self.own([0x10, 0x55, KEY_BYTES[0], KEY_BYTES[1]])
            self.phase = "key-bytes-ack"

    def on_key_bytes_ack(self, d):
        if d[0] == 0xB1:
            self.phase = "key-inverted"

    def on_key_inverted(self, d):
        if len(d) >= 2 and d[0] & 0xC0 == 0 and d[1] == (~KEY_BYTES[1] & 0xFF):
            if asks_ack(d[0]):
                self.own([0xB1])
            self.own([0x10, 0xFE])  # the inverted address 01
            self.phase = "address-ack"

    def on_address_ack(self, d):
        if d[0] == 0xB1:
            self.phase = "open"
            self.rx, self.rx_sn = b"", 0

    # ---- data phase -----------------------------------------------------
    def on_open(self, d):
        b0 = d[0]
        if b0 >> 4 == 0xB:
            self.acknowledged(b0 & 0x0F)
            return
        if b0 >> 4 == 0x9 or (len(d) == 1 and b0 == 0x30) or b0 & 0xC0:
            return
        if b0 & 0x0F != self.rx_sn:
            if asks_ack(b0):
                self.own([0xB0 | self.rx_sn])
            return
        self.rx += d[1:]
        self.rx_sn = (self.rx_sn + 1) & 0x0F
        if asks_ack(b0):
            self.own([0xB0 | self.rx_sn])
        if is_last(b0):
            self.request(self.rx)
            self.rx, self.rx_sn = b"", 0

    def request(self, msg):
        header = 1 + (2 if msg[0] >> 6 in (2, 3) else 0) + (1 if msg[0] & 0x3F == 0 else 0)
        if len(msg) < header + 1 or sum(msg[:-1]) & 0xFF != msg[-1]:
            return
        service = bytes(msg[header:-1])
        self.requests.append(service)
        answer = self.answers.get(service)
        if answer is None:
            return
        tester = msg[2] if header >= 3 else 0xF1
        frames = frames_of(kwp_message(tester, answer))
        if self.keep_alive_first:
            # The keep-alive it had queued goes first and waits for its
            # acknowledgement; the answer is numbered from SN 0 all the same.
            self.waiting = ("keep-alive", frames)
            self.own([0x10])
        else:
            self.send_answer(frames)

    def send_answer(self, frames):
        self.waiting = ("answer", frames, len(frames) & 0x0F)
        for f in frames:
            self.own(f)

    def acknowledged(self, n):
        if self.waiting is None:
            return
        if self.waiting[0] == "keep-alive":
            if n == 1:
                self.send_answer(self.waiting[1])
        elif n == self.waiting[2]:
            self.waiting = None
        else:
            # From the frame the tester names again.
            frames = self.waiting[1]
            for f in frames[n:] if n < len(frames) else frames:
                self.own(f)


def open_session(test, answers, params=None, **ecu):
    """A session of `test` (a Tp16Base) whose only ECU is a Tp16Ecu on the
    external bus endpoint, with the TP1.6 link open and its ComParams set;
    everything ends with the test's clean-ups."""
    folder = tempfile.mkdtemp(prefix="zv-tp16-")
    test.addCleanup(shutil.rmtree, folder, True)
    bus = os.path.join(folder, "bus.sock")
    test.s = s.Session(t.scenario(), pcap=True, env={"ZELVORN_SIM_BUS": bus})
    test.addCleanup(test.finish)
    test.assertTrue(h.wait_until(lambda: os.path.exists(bus)), "no bus endpoint")
    ecu = Tp16Ecu(bus, os.path.join(folder, "ecu.sock"), answers, **ecu)
    ecu.start()
    test.addCleanup(ecu.stop)
    test.assertEqual(test.s.open_link(t.TP16_LINK).code, 0)
    test.assertEqual(t.tp16_params(test.s, **(params or {})), [])
    return ecu
