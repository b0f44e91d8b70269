"""ISO 15765-2 link 0, idle, and an ECU that begins a multi-frame message of
its own just before the client's request, on the real server of this run
(linkserv_j2534 or linkserv_vector; ZV_SERVER). The ECU is a Python peer on
the simulator's external bus endpoint: it sends its first frame, waits for
the tester's flow control (N_Bs 1 s) and sends the rest, and answers a
request only once its own message is done (or given up at N_Bs), as an ECU
with one transmitter does.

Whatever the device already holds when a request is to go out is read
first: the message the ECU has begun gets its flow control and is taken
whole, and then the request goes out and gets its answer. Only a first
frame that comes less than 3 ms before the request may cross it on the bus
(rows of 1 and 2 ms): the server may have sent the request before that
frame reached the device, and then the request may end with an error code,
never with a wrong result; the next request is answered all the same."""

import os
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest

import isotp_session as s
import test_iso15765_hostile as hostile
import serverharness as h

REQUEST_ID, RESPONSE_ID = 0x7E0, 0x7E8
CAN_FRAME = hostile.CAN_FRAME
N_BS_S = 1.0

# The ECU's own message: a first frame and two consecutive frames.
OWN = bytes.fromhex("62F191") + bytes((i * 11 + 7) & 0xFF for i in range(17))
REQUEST = bytes.fromhex("22F190")
ANSWER = bytes.fromhex("62F1900102")

# Milliseconds from the ECU's first frame to the client's request. Under
# 3 ms the two may cross on the bus.
OFFSETS_MS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 20, 25, 30]
MAY_CROSS_BELOW_MS = 3
IDLE_S = 0.3
PEER_QUEUE = 1000   # datagrams


def padded(data):
    return bytes(data).ljust(8, b"\xAA")


def segmented(payload):
    first = bytes([0x10 | len(payload) >> 8, len(payload) & 0xFF]) + payload[:6]
    rest = payload[6:]
    cfs = [padded(bytes([0x20 | (n + 1) & 0x0F]) + rest[7 * n:7 * n + 7]) for n in range((len(rest) + 6) // 7)]
    return first, cfs


class Ecu(hostile.Ecu):
    """The ECU at REQUEST_ID/RESPONSE_ID. `begin()` starts its own message;
    a single-frame request is answered with ANSWER once that message is
    done. `events` holds (monotonic time, what) in order: "ff", "fc",
    "cf-last", "gave-up", "request", "answer"."""

    def __init__(self, bus_path, own_path):
        super().__init__(bus_path, own_path, [])
        self.lock = threading.Lock()
        self.events = []
        self.cfs = []           # consecutive frames still to send
        self.fc_deadline = None
        self.answer_owed = False

    def note(self, what):
        self.events.append((time.monotonic(), what))

    def send(self, frame):
        self.sock.sendto(CAN_FRAME.pack(RESPONSE_ID, len(frame), frame.ljust(8, b"\0")), self.bus_path)

    def begin(self):
        first, self.cfs = segmented(OWN)
        with self.lock:
            self.fc_deadline = time.monotonic() + N_BS_S
            self.send(first)
            self.note("ff")

    def busy(self):
        return self.fc_deadline is not None

    def done_with_message(self, what):
        self.fc_deadline = None
        self.cfs = []
        self.note(what)
        if self.answer_owed:
            self.answer()

    def answer(self):
        self.answer_owed = False
        self.send(padded(bytes([len(ANSWER)]) + ANSWER))
        self.note("answer")

    def tester_frame(self, frame):
        kind = frame[0] >> 4
        if kind == 3 and self.busy():
            self.note("fc")
            block = frame[1] or len(self.cfs)
            for cf in self.cfs[:block]:
                self.send(cf)
            self.cfs = self.cfs[block:]
            if self.cfs:
                self.fc_deadline = time.monotonic() + N_BS_S
            else:
                self.done_with_message("cf-last")
        elif kind == 0 and bytes(frame[1:1 + frame[0]]) == REQUEST:
            self.note("request")
            self.answer_owed = True
            if not self.busy():
                self.answer()

    def run(self):
        while not self.stopping.is_set():
            readable = select.select([self.sock], [], [], 0.001)[0]
            with self.lock:
                if self.busy() and time.monotonic() >= self.fc_deadline:
                    self.done_with_message("gave-up")
                # Everything waiting: the endpoint drops what a full queue cannot take.
                while readable:
                    try:
                        datagram = self.sock.recv(128, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    if len(datagram) != CAN_FRAME.size:
                        continue
                    can_id, length, data = CAN_FRAME.unpack(datagram)
                    if can_id == REQUEST_ID:
                        try:
                            self.tester_frame(data[:length])
                        except OSError:  # the server has gone
                            return

    def kinds(self):
        with self.lock:
            return [what for _, what in self.events]

    def clear(self):
        with self.lock:
            self.events = []


# Other ECUs' frames, one a millisecond: during a rest of the server the
# device holds several of them, ahead of the ECU's first frame.
TRAFFIC = [{"id": "3A0", "data": "00 00 00 00 11 22 33 44", "period_us": 1000, "count": -1, "counter_bytes": 4}]


class EcuMessageBeforeRequestTest(unittest.TestCase):
    def start(self, traffic=()):
        # The peer hears the other ECUs' frames too, and the endpoint drops
        # what its socket's queue cannot take: in this private network
        # namespace the queue is made long enough for a loaded machine.
        with open("/proc/sys/net/unix/max_dgram_qlen", "w") as f:
            f.write(str(PEER_QUEUE))
        self.folder = tempfile.mkdtemp(prefix="zv-ecu-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        bus_path = os.path.join(self.folder, "bus.sock")
        self.s = s.Session({"bus": {"bitrate": 500000, "timing": "timed"}, "ecus": [], "traffic": list(traffic)},
                           trace=False, env={"ZELVORN_SIM_BUS": bus_path})
        self.addCleanup(self.s.remove)
        self.addCleanup(lambda: self.assertEqual(self.s.close(), 0, self.s.server.stderr))
        self.assertTrue(h.wait_until(lambda: os.path.exists(bus_path)), "no bus endpoint")
        self.assertEqual(self.s.open_link(0).code, 0)
        self.ecu = Ecu(bus_path, os.path.join(self.folder, "ecu.sock"))
        self.ecu.start()
        self.addCleanup(self.ecu.stop)

    def request(self):
        return self.s.cop(0, REQUEST, timeout=10)

    def test_on_a_quiet_bus(self):
        self.start()
        self.offsets()

    def test_among_other_ecus_frames(self):
        self.start(TRAFFIC)
        self.offsets()

    def offsets(self):
        """The ECU's message is taken whole before the request goes out."""
        # Once, so that the link has run a request: then it is idle.
        self.assertEqual([m.data for m in s.results(self.request())], [ANSWER])
        for offset in OFFSETS_MS:
            with self.subTest(offset_ms=offset):
                # The link has been idle for a while: the server rests.
                h.wait_until(lambda: not self.ecu.busy() and not self.ecu.answer_owed, timeout=N_BS_S + 1)
                time.sleep(IDLE_S)
                self.ecu.clear()
                self.ecu.begin()
                time.sleep(offset / 1000)
                got = self.request()
                kinds = self.ecu.kinds()
                results = [m.data for m in s.results(got)]
                self.assertTrue(all(r == ANSWER for r in results), got)
                if offset >= MAY_CROSS_BELOW_MS or kinds.index("request") > kinds.index("ff") + 1:
                    # The request went out after the ECU's message was in:
                    # flow control first, the whole message, then the request.
                    self.assertEqual(kinds, ["ff", "fc", "cf-last", "request", "answer"], (kinds, got))
                    self.assertEqual(results, [ANSWER], got)
                    self.assertEqual(s.error_codes(got), [], got)
                else:
                    # Crossed: the request was on its way before the first frame reached the server.
                    self.assertTrue(results == [ANSWER] or s.error_codes(got), (kinds, got))
                # The link goes on.
                h.wait_until(lambda: not self.ecu.busy() and not self.ecu.answer_owed, timeout=N_BS_S + 1)
                self.ecu.clear()
                self.assertEqual([m.data for m in s.results(self.request())], [ANSWER])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
