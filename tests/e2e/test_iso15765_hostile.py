"""ISO 15765-2 against an ECU that misbehaves: the ECU is a Python peer on
the simulator's external bus endpoint (ZELVORN_SIM_BUS) that plays a fixed
dialog with the real server of this run (linkserv_j2534 or linkserv_vector;
ZV_SERVER). It sends frames meant for the other direction (a consecutive
frame while the tester waits for a flow control, a flow control among the
consecutive frames of its answer) and consecutive frames shorter than the
message needs. The tester must ignore such frames: the transfer goes on
as if they had not come, or fails on its own rules (sequence number,
N_Bs, N_Cr), and never delivers bytes it did not receive."""

import contextlib
import os
import select
import shutil
import socket
import struct
import tempfile
import threading
import unittest

import isotp_session as s
import serverharness as h
import zvclient as zv

REQUEST_ID, RESPONSE_ID = 0x7E0, 0x7E8
CAN_FRAME = struct.Struct("=IB3x8s")  # struct can_frame of the endpoint

SF, FF, CF, FC = 0, 1, 2, 3  # PCI types: what the tester's frame is
TESTER_BLOCK_SIZE = 15  # the default of the tester's flow controls

READ = bytes.fromhex("22F190")
VIN_ANSWER = bytes.fromhex("62F190") + b"ZVSIMVIN0000000001"  # FF and three consecutive frames
LONG_ANSWER = bytes.fromhex("620100") + bytes((i * 7) & 0xFF for i in range(4092))
ESCAPE_ANSWER = bytes.fromhex("620200") + bytes((i * 5) & 0xFF for i in range(4997))
REQUEST = bytes.fromhex("2EF190") + bytes(range(17))  # FF and two consecutive frames
ANSWER = bytes.fromhex("6EF190")


def padded(data):
    return bytes(data).ljust(8, b"\xAA")


CTS = padded(b"\x30\x00\x00")
CTS_BLOCK_OF_ONE = padded(b"\x30\x01\x00")
WAIT = padded(b"\x31\x00\x00")
STRAY_CF = bytes.fromhex("21DEADBEEFDEADBE")  # on the response identifier, SN 1


def single_frame(payload):
    return padded(bytes([len(payload)]) + payload)


def segmented(payload):
    """The first frame and the consecutive frames of an answer (classic
    frames; the escape form above 4095 bytes)."""
    if len(payload) <= 4095:
        first = bytes([0x10 | len(payload) >> 8, len(payload) & 0xFF]) + payload[:6]
        rest = payload[6:]
    else:
        first = b"\x10\x00" + struct.pack(">I", len(payload)) + payload[:2]
        rest = payload[2:]
    cfs = [padded(bytes([0x20 | (n + 1) & 0x0F]) + rest[7 * n:7 * n + 7])
           for n in range((len(rest) + 6) // 7)]
    return first, cfs


def unchanged(_number, frame):
    return [frame]


def answer_steps(payload, edit=unchanged):
    """The ECU's side of a segmented answer to a single-frame request: its
    first frame, then one block of consecutive frames per flow control of
    the tester. `edit` turns consecutive frame n (from 1) into the frames
    actually sent."""
    first, cfs = segmented(payload)
    steps = [(SF, [first])]
    for start in range(0, len(cfs), TESTER_BLOCK_SIZE):
        block = []
        for number, frame in enumerate(cfs[start:start + TESTER_BLOCK_SIZE], start + 1):
            block += edit(number, frame)
        steps.append((FC, block))
    return steps


def request_steps(after_first, after_cf1=()):
    """The ECU's side of the 20-byte REQUEST: what it sends after the
    tester's first frame and after its first consecutive frame; the answer
    follows the second."""
    return [(FF, list(after_first)), (CF, list(after_cf1)), (CF, [single_frame(ANSWER)])]


def inject_before(at, frames):
    return lambda number, frame: (list(frames) if number == at else []) + [frame]


def cut_short(at, keep, then_full=False):
    """Consecutive frame `at` loses all but `keep` bytes; with `then_full`
    the ECU sends it once more in full."""
    return lambda number, frame: (
        [frame[:keep]] + ([frame] if then_full else []) if number == at else [frame])


def silent_after(at, frames):
    """Consecutive frame `at`, then `frames`, then nothing."""
    return lambda number, frame: ([frame] + list(frames)) if number == at else (
        [frame] if number < at else [])


# Frames of the other direction. `earlier`: a segmented answer comes first
# on the same link. The outcome is the answer the tester must deliver, or
# the acknowledgement code and the layer's error (N_Bs and N_Cr: 1).
STRAY_CASES = [
    # (name, earlier, request, ECU steps, outcome)
    ("cf while the request waits for its flow control", False, REQUEST,
     request_steps([STRAY_CF, CTS]), ANSWER),
    ("the same after an earlier segmented answer", True, REQUEST,
     request_steps([STRAY_CF, CTS]), ANSWER),
    ("cf after a WAIT flow control", False, REQUEST,
     request_steps([WAIT, STRAY_CF, CTS]), ANSWER),
    ("cf while the request waits for the next block's flow control", False, REQUEST,
     request_steps([CTS_BLOCK_OF_ONE], [STRAY_CF, CTS]), ANSWER),
    ("cf and no flow control: N_Bs ends the request", False, REQUEST,
     [(FF, [STRAY_CF])], (310, 1)),
    ("flow control before the answer's first consecutive frame", False, READ,
     answer_steps(VIN_ANSWER, inject_before(1, [CTS])), VIN_ANSWER),
    ("flow control among the answer's consecutive frames", False, READ,
     answer_steps(VIN_ANSWER, inject_before(2, [CTS])), VIN_ANSWER),
    ("flow control and no more consecutive frames: N_Cr ends the answer", False, READ,
     answer_steps(VIN_ANSWER, silent_after(1, [CTS])), (305, 1)),
]

# Consecutive frames that are not the last and carry fewer bytes than the
# message needs.
SHORT_CASES = [
    # (name, answer, edit of its consecutive frames, outcome)
    ("short frame, then the rest: the next one has the wrong sequence number", VIN_ANSWER,
     cut_short(1, 4), (305, 7)),
    ("short frame, then the same frame in full", VIN_ANSWER, cut_short(2, 5, then_full=True), VIN_ANSWER),
    ("4095 bytes, a short frame in the middle, then the same frame in full", LONG_ANSWER,
     cut_short(300, 6, then_full=True), LONG_ANSWER),
    ("5000 bytes in the escape form, a short frame in the middle", ESCAPE_ANSWER,
     cut_short(298, 6), (305, 7)),
]

# Single frames whose length a classic frame cannot carry: the nibble's
# reserved values 8 to 15, and the escape form that only CAN FD frames
# have. Each comes before the ECU's real answer, which alone is the result.
RESERVED_SINGLE_FRAMES = [
    # (name, frame)
    ("length 11", bytes.fromhex("0B62F10B55555555")),
    ("length 8", bytes.fromhex("080362F10B555555")),
    ("length 15", bytes.fromhex("0F62F10B55555555")),
    ("escape form", bytes.fromhex("000362F10BAAAAAA")),
]
READ_ANSWER = bytes.fromhex("62F190")


class Ecu(threading.Thread):
    """The ECU at REQUEST_ID/RESPONSE_ID on the external bus endpoint. For
    each frame of the tester the next step names the PCI type it expects
    and the frames the ECU answers with; a frame of another type is kept
    in `unexpected` and answered with nothing."""

    def __init__(self, bus_path, own_path, steps):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(own_path)
        self.bus_path = bus_path
        self.steps = list(steps)
        self.heard = []  # the tester's frames
        self.unexpected = []
        self.stopping = threading.Event()
        self.sock.sendto(b"join", bus_path)

    def stop(self):
        self.stopping.set()
        self.join(5)
        self.sock.close()

    def run(self):
        while not self.stopping.is_set():
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            datagram = self.sock.recv(128)
            if len(datagram) != CAN_FRAME.size:
                continue
            can_id, length, data = CAN_FRAME.unpack(datagram)
            if can_id != REQUEST_ID:
                continue
            frame = data[:length]
            self.heard.append(frame)
            if not self.steps or self.steps[0][0] != frame[0] >> 4:
                self.unexpected.append(frame)
                continue
            for answer in self.steps.pop(0)[1]:
                # Blocks while the simulator's queue is full: nothing is lost.
                try:
                    self.sock.sendto(CAN_FRAME.pack(RESPONSE_ID, len(answer), answer.ljust(8, b"\0")),
                                     self.bus_path)
                except OSError:  # the server has gone
                    return


class HostileEcuTest(unittest.TestCase):
    def start(self, stack, steps):
        """A fresh server whose only ECU plays `steps`; both end with `stack`."""
        folder = tempfile.mkdtemp(prefix="zv-ecu-")
        stack.callback(shutil.rmtree, folder, True)
        bus_path = os.path.join(folder, "bus.sock")
        session = s.Session({"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": []},
                            trace=False, env={"ZELVORN_SIM_BUS": bus_path})
        stack.callback(session.remove)
        stack.callback(lambda: self.assertEqual(session.close(), 0, session.server.stderr))
        self.assertTrue(h.wait_until(lambda: os.path.exists(bus_path)), "no bus endpoint")
        self.assertEqual(session.open_link(0).code, 0)
        for param in (s.CP_BS, s.CP_CR):  # 200 ms
            self.assertEqual(session.set_single(0, param, 2000), [])
        session.control(0x85, param=1)  # log lines show the layer's error
        ecu = Ecu(bus_path, os.path.join(folder, "ecu.sock"), steps)
        ecu.start()
        stack.callback(ecu.stop)
        return session, ecu

    def run_cop(self, session, data):
        hcop = session.next_hcop()
        session.client.send(zv.comprimitive(0, hcop, data=data, expected=[zv.expected_response(0, 1)]))
        return session.client.recv_until(
            lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == s.FINAL, timeout=10)

    def check_outcome(self, got, outcome):
        results = [m.data for m in s.results(got)]
        if isinstance(outcome, bytes):
            self.assertEqual(s.error_codes(got), [])
            self.assertEqual(results, [outcome])
            return
        code, layer_error = outcome
        self.assertEqual(s.error_codes(got), [code])
        self.assertEqual(results, [])
        logs = [m.text for m in got if m.kind == zv.LOG]
        self.assertTrue(any(t.endswith("ERROR: occured error: %d" % layer_error) for t in logs), logs)

    def test_frames_of_the_other_direction_are_ignored(self):
        for name, earlier, request, steps, outcome in STRAY_CASES:
            with self.subTest(name), contextlib.ExitStack() as stack:
                first = answer_steps(VIN_ANSWER) if earlier else []
                session, ecu = self.start(stack, first + steps)
                if earlier:
                    self.check_outcome(self.run_cop(session, READ), VIN_ANSWER)
                self.check_outcome(self.run_cop(session, request), outcome)
                # Each direction counts its own sequence numbers from 1; the
                # tester's answer to a stray flow control would be a
                # consecutive frame of a request already sent.
                sns = [f[0] & 0x0F for f in ecu.heard if f[0] >> 4 == CF]
                self.assertEqual(sns, [1, 2] if outcome == ANSWER else [])
                self.assertEqual(ecu.unexpected, [])
                if isinstance(outcome, bytes):
                    self.assertEqual(ecu.steps, [])

    def test_short_consecutive_frames_are_ignored(self):
        for name, answer, edit, outcome in SHORT_CASES:
            with self.subTest(name), contextlib.ExitStack() as stack:
                session, ecu = self.start(stack, answer_steps(answer, edit))
                self.check_outcome(self.run_cop(session, READ), outcome)
                self.assertEqual(ecu.unexpected, [])

    def test_single_frames_with_a_reserved_length_are_ignored(self):
        for name, frame in RESERVED_SINGLE_FRAMES:
            with self.subTest(name), contextlib.ExitStack() as stack:
                session, ecu = self.start(stack, [(SF, [frame, single_frame(READ_ANSWER)])])
                self.check_outcome(self.run_cop(session, READ), READ_ANSWER)
                self.assertEqual(ecu.unexpected, [])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
