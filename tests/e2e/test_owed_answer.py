"""What an ECU sends after the ComPrimitive it answers has ended, end to end
on the real server of this run (linkserv_j2534 or linkserv_vector; ZV_SERVER).

Owed answers: a ComPrimitive is cancelled (control 0x81) after its 201,
expects no answer, or ends with the completion time-out after a response
pending, while the ECU finishes its answer some time later; the
next ComPrimitive, sent as soon as the cancel is answered (or the first one
has ended), gets its own answer and nothing else, and the ended one gets
nothing more. The ECUs finish what they owe: the simulator's ISO 15765-2
model with `finish_answers`, an outside peer on the simulator's external bus
endpoint that sends its late answer once the next request is on the bus,
and, where the `isotp` package (can-isotp) can be imported, an ECU built on
it behind a python-can bus (sim_can_bus.py). The cancel of KW1281 on TP1.6,
which holds today, is in test_tp16_ecu_first.py.

Further answers of a functional request: one ECU answers a functional
request twice within P2max; both answers are delivered, as they are on a
physical request (the control)."""

import contextlib
import os
import queue
import shutil
import struct
import tempfile
import threading
import time
import unittest

import isotp_session as s
import serverharness as h
import sim_can_bus
import zvclient as zv

try:
    import isotp
except ImportError:
    isotp = None

WAIT = 10.0  # seconds; only a failing test waits this long
ISO, RAW = 0, 322


def sf(payload):
    """A single frame of ISO 15765-2."""
    return bytes([len(payload)]) + payload


OWED = bytes.fromhex("22F190")
OWED_ANSWER = bytes.fromhex("62F190AABB")
LONG_OWED_ANSWER = bytes.fromhex("62F190") + bytes(range(40))  # a first and six consecutive frames
NEXT = bytes.fromhex("22F191")
NEXT_ANSWER = bytes.fromhex("62F191CCDD")
PENDING = bytes.fromhex("7F2278")
ROUTINE = bytes.fromhex("3101FF00")
ROUTINE_ANSWER = bytes.fromhex("7101FF00")
RAW_OWED = sf(OWED).ljust(8, b"\0")  # raw CAN: the request is the frame
RAW_NEXT = sf(NEXT).ljust(8, b"\0")
LATE_MS = 600  # long enough for a loaded machine's cancel to come first; P2max is 1 s
P2MAX_1S = 10000
P2MAX_100MS = 1000
P2STAR_3S = 30000
A163_P2STAR = 8
A163_RC78_COMPLETION = 42
A163_START_MSG_IND = 51
FIRST_FRAME = 203
COMPLETION_200MS = 2000
CANCEL = "cancel"
R45_P2MAX = 4
NO_ISOTP = "the isotp package (can-isotp) is not installed (scripts/test.sh installs it where the registry is reached)"
OLD_ISOTP = "the isotp package (can-isotp) is older than 2.0: it has no NotifierBasedCanStack"
NO_CAN = "python-can (python3-can) is not installed"


def ecu(services, **extra):
    return s.uds_ecu("engine", 0x7E0, 0x7E8, services, finish_answers=True, **extra)


def late(answer, ms=LATE_MS):
    return {"data": s.hexs(answer), "delay_ms": ms}


def scenario(*ecus):
    return {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": list(ecus)}


def iso_params(p2max=P2MAX_1S, completion=None):
    """P2max, P2* 3 s and, with `completion`, handling 1 of 0x78 with that
    completion time-out."""
    def prepare(test, session):
        altl = session.read_altl(ISO)
        altl[s.A163_P2MAX:s.A163_P2MAX + 4] = struct.pack(">I", p2max)
        altl[A163_P2STAR:A163_P2STAR + 4] = struct.pack(">I", P2STAR_3S)
        if completion is not None:
            altl[s.A163_RC78_HANDLING] = 1
            altl[A163_RC78_COMPLETION:A163_RC78_COMPLETION + 4] = struct.pack(">I", completion)
        test.assertEqual(session.write_altl(ISO, altl), [])
    return prepare


def segmented_params(test, session):
    """P2max 1 s, the first-frame indication (203) on, and flow controls
    that ask for blocks of 2 consecutive frames."""
    iso_params()(test, session)
    altl = session.read_altl(ISO)
    altl[A163_START_MSG_IND] = 1
    test.assertEqual(session.write_altl(ISO, altl), [])
    test.assertEqual(session.set_single(ISO, s.CP_BLOCK_SIZE, 2), [])


def raw_params(test, session):
    urid = bytes.fromhex("00000007 00 00 000007E0 00 00 000007E8".replace(" ", ""))
    test.assertEqual(session.set_urids(RAW, [urid]), [])
    altl = session.read_altl(RAW)
    altl[R45_P2MAX:R45_P2MAX + 4] = struct.pack(">I", P2MAX_1S)
    test.assertEqual(session.write_altl(RAW, altl), [])


class Owed:
    """One row: the scenario, the link and its ComParams, the first
    ComPrimitive and how it ends (CANCEL: cancelled after its 201; else the
    acknowledgements it ends with by itself), the next one and the answer
    that alone is its result. `peer` is an ECU thread on the external bus
    endpoint, started before the first ComPrimitive."""

    def __init__(self, name, link, scn, prepare, first, next_request, next_answer, first_end=CANCEL,
                 send_only=False, peer=None, needs=None, cancel_at=201, next_expected=None):
        self.name, self.link, self.scenario, self.prepare = name, link, scn, prepare
        self.first, self.next_request, self.next_answer = first, next_request, next_answer
        self.first_end, self.send_only, self.peer, self.needs = first_end, send_only, peer, needs
        self.cancel_at = cancel_at  # the acknowledgement after which the cancel goes out
        self.next_expected = next_expected or zv.expected_response(0, 1)  # the next one's; default: any


class HoldingPeer(threading.Thread):
    """An ECU on the external bus endpoint (through python-can) that
    answers OWED late: once NEXT is on the bus, or LATE_MS after OWED when
    NEXT does not come; then it answers NEXT. So its owed answer always
    comes after the tester could have sent its next request."""

    def __init__(self, bus_path):
        super().__init__(daemon=True)
        self.bus = sim_can_bus.SimCanBus(bus_path)
        self.stopping = threading.Event()

    def send(self, payload):
        self.bus.send(sim_can_bus.can.Message(arbitration_id=0x7E8, is_extended_id=False, data=sf(payload)))

    def run(self):
        owed_at, next_seen = None, False
        while not self.stopping.is_set():
            msg = self.bus.recv(0.01)
            if msg is not None and msg.arbitration_id == 0x7E0 and not msg.is_extended_id:
                request = bytes(msg.data[1:1 + (msg.data[0] & 0x0F)])
                if request == OWED:
                    owed_at = time.monotonic()
                elif request == NEXT:
                    next_seen = True
            if owed_at is not None and (next_seen or time.monotonic() - owed_at >= LATE_MS / 1000):
                self.send(OWED_ANSWER)
                owed_at = None
            elif owed_at is None and next_seen:
                self.send(NEXT_ANSWER)
                next_seen = False

    def stop(self):
        self.stopping.set()
        self.join(5)
        self.bus.shutdown()


class IsotpEcu(threading.Thread):
    """An ECU built on can-isotp: a physical (7E0) and a functional (7DF)
    stack answering on 7E8, each request answered from `answers` (a list of
    (delay in ms, answer) per request), every answer sent whole, in order,
    also when a newer request has come in the meantime. One reader takes
    the bus's frames, a can.Notifier, and hands each to both stacks: two
    stacks reading one bus themselves would each take frames the other
    needs. The stacks are listening before start() returns, so before the
    first request."""

    def __init__(self, bus_path, answers):
        super().__init__(daemon=True)
        self.bus = sim_can_bus.SimCanBus(bus_path)
        self.answers = answers
        self.notifier = None
        self.stacks = []
        self.due = queue.PriorityQueue()
        self.stopping = threading.Event()

    def start(self):
        self.notifier = sim_can_bus.can.Notifier(self.bus, [], timeout=0.05)
        for rxid in (0x7E0, 0x7DF):
            stack = isotp.NotifierBasedCanStack(
                self.bus, self.notifier, params={"tx_padding": 0xAA},
                address=isotp.Address(isotp.AddressingMode.Normal_11bits, rxid=rxid, txid=0x7E8))
            stack.start()
            self.stacks.append(stack)
        super().start()

    def run(self):
        sequence = 0
        while not self.stopping.is_set():
            for stack in self.stacks:
                while stack.available():
                    request = bytes(stack.recv())
                    at = time.monotonic()
                    for delay, answer in self.answers.get(request, []):
                        at += delay / 1000
                        sequence += 1
                        self.due.put((at, sequence, stack, answer))
            while not self.due.empty() and self.due.queue[0][0] <= time.monotonic():
                _, _, stack, answer = self.due.get()
                stack.send(answer)
            time.sleep(0.001)

    def stop(self):
        self.stopping.set()
        self.join(5)
        for stack in self.stacks:
            stack.stop()
        if self.notifier is not None:
            self.notifier.stop()
        self.bus.shutdown()


def peer_holding(bus_path):
    return HoldingPeer(bus_path)


def isotp_owed(bus_path):
    return IsotpEcu(bus_path, {OWED: [(LATE_MS, OWED_ANSWER)], NEXT: [(0, NEXT_ANSWER)]})


OWED_ROWS = [
    Owed("ISO 15765-2, cancelled: the simulator's ECU finishes its answer", ISO,
         scenario(ecu([s.service(OWED, [late(OWED_ANSWER)]), s.service(NEXT, [NEXT_ANSWER])])),
         iso_params(), OWED, NEXT, NEXT_ANSWER),
    Owed("ISO 15765-2, cancelled after a response pending: the answer comes within P2*", ISO,
         scenario(ecu([s.service(OWED, [late(PENDING, 5), late(OWED_ANSWER, 600)]),
                       s.service(NEXT, [NEXT_ANSWER])])),
         iso_params(P2MAX_100MS), OWED, NEXT, NEXT_ANSWER),
    Owed("ISO 15765-2, cancelled during its segmented answer: the ECU needs the tester's flow controls", ISO,
         scenario(ecu([s.service(OWED, [LONG_OWED_ANSWER], faults={"cf_delay_ms": 80}),
                       s.service(NEXT, [NEXT_ANSWER])])),
         segmented_params, OWED, NEXT, NEXT_ANSWER, cancel_at=FIRST_FRAME),
    Owed("ISO 15765-2, send-only: the ECU answers all the same", ISO,
         scenario(ecu([s.service(ROUTINE, [late(ROUTINE_ANSWER)]), s.service(NEXT, [NEXT_ANSWER])])),
         iso_params(), ROUTINE, NEXT, NEXT_ANSWER, first_end=[201, 0], send_only=True),
    # The completion limit bounds the wait too: the next request goes out at
    # once, and the answer that comes later is a late one, kept apart by an
    # expected response that names the next request's service. The ECU sends
    # the next answer behind the late one, so the late one comes early in the
    # next request's window, leaving room for a loaded machine.
    Owed("ISO 15765-2, the completion time-out after a response pending ends it: the late answer is no answer "
         "to a request that names its service", ISO,
         scenario(ecu([s.service(OWED, [late(PENDING, 5), late(OWED_ANSWER, 240)]),
                       s.service(NEXT, [NEXT_ANSWER])])),
         iso_params(P2MAX_100MS, COMPLETION_200MS), OWED, NEXT, NEXT_ANSWER, first_end=[201, 308, 0],
         next_expected=zv.expected_response(0, 1, [(0xFF, b) for b in NEXT_ANSWER[:3]])),
    Owed("ISO 15765-2, cancelled: an outside ECU answers once the next request is on the bus", ISO,
         scenario(), iso_params(), OWED, NEXT, NEXT_ANSWER, peer=peer_holding, needs=("can",)),
    Owed("ISO 15765-2, cancelled: a can-isotp ECU finishes its answer", ISO,
         scenario(), iso_params(), OWED, NEXT, NEXT_ANSWER, peer=isotp_owed, needs=("can", "isotp")),
    Owed("raw CAN, cancelled: the simulator's ECU finishes its answer", RAW,
         scenario(ecu([s.service(OWED, [late(OWED_ANSWER)]), s.service(NEXT, [NEXT_ANSWER])])),
         raw_params, RAW_OWED, RAW_NEXT, sf(NEXT_ANSWER)),
]


def missing(needs):
    if needs is None:
        return None
    if "can" in needs and sim_can_bus.can is None:
        return NO_CAN
    if "isotp" in needs and isotp is None:
        return NO_ISOTP
    if "isotp" in needs and not hasattr(isotp, "NotifierBasedCanStack"):
        return OLD_ISOTP
    return None


@contextlib.contextmanager
def server(test, row_scenario, peer=None):
    """The server of this run on the simulator; with `peer`, the ECU it
    makes joins the external bus endpoint first. Yields (session, peer)."""
    folder = tempfile.mkdtemp(prefix="zv-owed-")
    bus_path = os.path.join(folder, "bus.sock")
    session = s.Session(row_scenario, env={"ZELVORN_SIM_BUS": bus_path} if peer else None)
    ecu_thread = None
    try:
        if peer is not None:
            test.assertTrue(h.wait_until(lambda: os.path.exists(bus_path)), "no bus endpoint")
            ecu_thread = peer(bus_path)
            ecu_thread.start()
        yield session, ecu_thread
    finally:
        code = session.close()
        if ecu_thread is not None:
            ecu_thread.stop()
        session.remove()
        shutil.rmtree(folder, True)
        test.assertEqual(code, 0, session.server.stderr)


class Table:
    """A table of rows, each its own test on a fresh server, named by the
    row (its docstring, which the verbose output prints under the test's
    name with the row's outcome); a row whose ECU needs a package that is
    not installed is skipped with the reason."""

    ROWS = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for number, row in enumerate(cls.ROWS, 1):
            def test(self, row=row):
                self.run_table_row(row)
            test.__doc__ = row.name
            setattr(cls, "test_row_%02d" % number, test)

    def run_table_row(self, row):
        reason = missing(row.needs)
        if reason:
            self.skipTest(reason)
        with server(self, row.scenario, row.peer) as (session, _):
            self.run_row(session, row)


class OwedAnswerTest(Table, unittest.TestCase):
    ROWS = OWED_ROWS

    def take(self, session, until):
        deadline = time.monotonic() + WAIT
        while not until():
            m = session.client.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                self.fail("waited %.0f s; got %r" % (WAIT, self.got))
            if m.kind == zv.RESULT:
                data = bytes(m.data)
                if m.link == RAW:  # a 77-byte frame record: its length byte, then the frame's data at 13
                    data = data[13:data[0]]
                self.got.setdefault(m.hcop, []).append(("result", data))
            elif m.kind == zv.ACK:
                self.got.setdefault(m.hcop, []).append(m.code)
            elif m.kind == zv.CONTROL_ANSWER:
                self.controls.append(m.value)

    def run_row(self, session, row):
        self.got, self.controls = {}, []
        self.assertEqual(session.open_link(row.link).code, 0)
        row.prepare(self, session)
        first = session.next_hcop()
        session.client.send(zv.comprimitive(row.link, first, data=row.first, num_recv=0 if row.send_only else 1,
                                            expected=[zv.expected_response(0, 1)]))
        if row.first_end != CANCEL:
            self.take(session, lambda: self.got.get(first, [])[-1:] == [0])
        else:
            self.take(session, lambda: row.cancel_at in self.got.get(first, []))
            session.client.send(zv.control(row.link, 0x81, first))
            self.take(session, lambda: self.controls)
            self.assertEqual(self.controls, [0])
        after = session.next_hcop()
        session.client.send(zv.comprimitive(row.link, after, data=row.next_request, expected=[row.next_expected]))
        self.take(session, lambda: self.got.get(after, [])[-1:] == [0])
        self.assertEqual(self.got[after], [201, ("result", row.next_answer), 0], self.got)
        until_cancel = [201] + ([row.cancel_at] if row.cancel_at != 201 else [])
        self.assertEqual(self.got[first], until_cancel if row.first_end == CANCEL else row.first_end, self.got)


# ---- further answers of a functional request --------------------------------

FIRST_ANSWER = bytes.fromhex("62F19001")
SECOND_ANSWER = bytes.fromhex("62F19011")
TWICE = [s.service(OWED, [FIRST_ANSWER, late(SECOND_ANSWER, 30)])]


def isotp_twice(bus_path):
    return IsotpEcu(bus_path, {OWED: [(0, FIRST_ANSWER), (30, SECOND_ANSWER)]})


class Twice:
    def __init__(self, name, functional, num_recv, codes, scn=None, peer=None, needs=None):
        self.name, self.functional, self.num_recv, self.codes = name, functional, num_recv, codes
        self.scenario = scn or scenario(s.uds_ecu("engine", 0x7E0, 0x7E8, TWICE, functional_id="7DF"))
        self.peer, self.needs = peer, needs


TWICE_ROWS = [
    Twice("functional, numReceiveCycles 2", True, 2, []),
    Twice("functional, numReceiveCycles -1: both answers, then the application time-out", True, -1, [307]),
    Twice("physical, numReceiveCycles 2 (control)", False, 2, []),
    Twice("functional, numReceiveCycles 2, a can-isotp ECU", True, 2, [], scn=scenario(), peer=isotp_twice,
          needs=("can", "isotp")),
    Twice("physical, numReceiveCycles 2, a can-isotp ECU (control)", False, 2, [], scn=scenario(),
          peer=isotp_twice, needs=("can", "isotp")),
]


class FurtherAnswersTest(Table, unittest.TestCase):
    ROWS = TWICE_ROWS

    def run_row(self, session, row):
        self.assertEqual(session.open_link(ISO).code, 0)
        iso_params(5000)(self, session)  # P2max 500 ms: both answers are well inside
        self.assertEqual(session.set_urids(ISO, [s.urid_entry(1, 0x7E0, 0x7E8)]), [])
        if row.functional:
            self.assertEqual(session.set_single(ISO, s.CP_REQUEST_ADDR_MODE, 2), [])
        before = len(session.written_frames())
        got = session.cop(ISO, OWED, num_recv=row.num_recv, timeout=WAIT)
        self.assertEqual(session.written_frames()[before][0], 0x7DF if row.functional else 0x7E0)
        self.assertEqual([m.data for m in s.results(got)], [FIRST_ANSWER, SECOND_ANSWER], got)
        self.assertEqual(s.error_codes(got), row.codes, got)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
