"""The wait for an answer an ended ComPrimitive still owes, end to end on the
real server of this run (linkserv_j2534 or linkserv_vector; ZV_SERVER), one
table per rule across the CAN link types:

- a repeated send-only ComPrimitive keeps its period (the next cycle of the
  same ComPrimitive is not held for the answer window), read from the
  simulator's capture;
- a P2max of FFFFFFFF ("no limit") leaves the running request without a
  time limit, but after a send-only request or a cancel the next request
  goes out (once the owed answer is in, or the built-in time has passed)
  and is answered;
- a response-pending storm after a cancel never holds the next request
  beyond the cancelled ComPrimitive's completion limit;
- TP2.0: the owed answer that crosses the next request's data frame (timed
  across the end of the window) costs neither that request nor the channel;
- the wait belongs to the ComPrimitive that ended, not to its handle, and is
  owed on the bus: a request under the ended one's hCop, a ComParam command
  under it, and a close and reopen of the link are held like a new hCop.

The K-line rows of the same rules are in test_kline_owed.py."""

import struct
import time
import unittest

import capture
import isotp_session as s
import serverharness as h
import tp16_session as t
import zvclient as zv

WAIT = 10.0
ISO, TP20, TP16, RAW = 0, 200, 260, 322
NO_LIMIT = 0xFFFFFFFF
READ = bytes.fromhex("1A9B")
READ_ANSWER = bytes.fromhex("5A9B3033")
SILENT = bytes.fromhex("2101")  # the ECUs never answer it
TESTER_PRESENT = bytes.fromhex("3E80")
RAW_FRAME = bytes.fromhex("0A0B0C")
TP20_SERVICES = [{"request": "1A 9B", "answers": [s.hexs(READ_ANSWER)]},
                 {"request": "3E 80", "answers": []},
                 {"request": "21 01", "answers": []}]


def bus(*ecus):
    return {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": list(ecus)}


# The part of a combined set a client writes back: A101 and the transport set.
WRITABLE = {TP20: 101 + 72, TP16: 101 + 89}


def put(data, offset, fmt, value):
    struct.pack_into(">" + fmt, data, offset, value)


# ---- the links, each opened ready for requests --------------------------------------------------

def set_times(test, session, link, p2max=None, p2star=None, rc78=None):
    """P2max and P2* (100-microsecond units) and, with `rc78` (a completion
    time-out), 0x78 handled with that completion time-out; A163 for ISO
    15765-2, A101 for TP2.0 and TP1.6, R45 for raw CAN."""
    altl = session.read_altl(link)
    if link in WRITABLE:
        altl = altl[:WRITABLE[link]]
    if p2max is not None:
        put(altl, 0 if link != RAW else 4, "I", p2max)
    if p2star is not None:
        put(altl, 8, "I", p2star)
    if rc78 is not None:
        completion, handling = (42, 46) if link == ISO else (34, 38)
        put(altl, completion, "I", rc78)
        put(altl, handling, "B", 1)
    test.assertEqual(session.write_altl(link, altl), [])


def uds(services):
    # Requests it has no entry for stay unanswered.
    return bus(s.uds_ecu("engine", 0x7E0, 0x7E8, services, finish_answers=True, unknown_request_nrc=None))


def iso_link(test, services, **times):
    session = s.Session(uds(services), pcap=True)
    test.assertEqual(session.open_link(ISO).code, 0)
    set_times(test, session, ISO, **times)
    return session


def raw_link(test, services, **times):
    session = s.Session(uds(services), pcap=True)
    test.assertEqual(session.open_link(RAW).code, 0)
    urid = struct.pack(">I", 7) + bytes([0, 0]) + struct.pack(">I", 0x7E0) + bytes([0, 0]) + struct.pack(">I", 0x7E8)
    test.assertEqual(session.set_urids(RAW, [urid]), [])
    set_times(test, session, RAW, **times)
    return session


def tp20_link(test, services=None, **times):
    ecu = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
           "t1": "8A", "t3": "01", "finish_answers": True, "services": services or TP20_SERVICES}
    session = s.Session(bus(ecu), pcap=True)
    test.assertEqual(session.open_link(TP20).code, 0)
    altl = session.read_altl(TP20)[:101 + 72]
    put(altl, 12, "I", 10)                 # P3Min 1 ms
    put(altl, 101 + 13, "I", 50000)        # channel test every 5 s
    test.assertEqual(session.write_altl(TP20, altl), [])
    set_times(test, session, TP20, **times)
    got = session.cop(TP20, b"", num_send=0, num_recv=0, cop_type=t.STARTCOMM)
    test.assertEqual(s.error_codes(got), [], got)
    return session


def tp16_link(test, services=None, **times):
    extra = {"services": services} if services else {}
    session = s.Session(t.scenario(t.tp16_ecu(**extra)), pcap=True)
    test.assertEqual(session.open_link(TP16).code, 0)
    test.assertEqual(t.tp16_params(session), [])
    set_times(test, session, TP16, **times)
    got = t.start(session, TP16)
    test.assertEqual(s.error_codes(got), [], got)
    return session


def carries(payload):
    """The frames that carry a request: the payload anywhere in the frame
    (behind the PCI, the TP2.0 or TP1.6 header bytes)."""
    return lambda f: payload in bytes(f.data)


def captured(test, session):
    code = session.close()
    test.assertEqual(code, 0, session.server.stderr)
    session.close = lambda: 0
    return capture.read(session.pcap_path)


def closing(test, session):
    code = session.close()
    session.remove()
    test.assertEqual(code, 0, session.server.stderr)


# ---- a repeated send-only ComPrimitive keeps its period ------------------------------------------

class PeriodRow:
    def __init__(self, name, opener, link, request, period_ms, p2max_ms, sends, frame_id):
        self.name, self.opener, self.link, self.request = name, opener, link, request
        self.services = [{"request": s.hexs(request), "answers": []}]  # never answered
        self.period_ms, self.p2max_ms, self.sends, self.frame_id = period_ms, p2max_ms, sends, frame_id


PERIOD_ROWS = [
    PeriodRow("raw CAN, 0A 0B 0C every 10 ms, P2max 50 ms", raw_link, RAW, RAW_FRAME, 10, 50, 10, 0x7E0),
    PeriodRow("ISO 15765-2, 3E 80 every 100 ms, P2max 300 ms", iso_link, ISO, TESTER_PRESENT, 100, 300, 5, 0x7E0),
    PeriodRow("TP2.0, 3E 80 every 20 ms, P2max 100 ms", tp20_link, TP20, TESTER_PRESENT, 20, 100, 6, 0x740),
    PeriodRow("TP1.6, 3E 80 every 20 ms, P2max 100 ms", tp16_link, TP16, TESTER_PRESENT, 20, 100, 6, None),
]


class PeriodTest(unittest.TestCase):
    def test_table(self):
        for row in PERIOD_ROWS:
            with self.subTest(row.name):
                session = row.opener(self, row.services, p2max=row.p2max_ms * 10)
                try:
                    got = self.cyclic(session, row)
                    self.assertEqual([c for c in s.error_codes(got) if c != 202], [], got)
                    frames = [f for f in captured(self, session) if carries(row.request)(f)
                              and (row.frame_id is None or f.id == row.frame_id)]
                    self.assertEqual(len(frames), row.sends, frames)
                    span_ms = (frames[-1].time_us - frames[0].time_us) / 1000.0
                    average = span_ms / (row.sends - 1)
                    # The period, not P2max: well below the middle of the two.
                    self.assertLess(average, (row.period_ms + row.p2max_ms) / 2.0, frames)
                finally:
                    closing(self, session)

    @staticmethod
    def cyclic(session, row):
        hcop = session.next_hcop()
        session.client.send(zv.comprimitive(row.link, hcop, data=row.request, num_send=row.sends, num_recv=0,
                                            period=row.period_ms * 10))
        got = session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == s.FINAL,
                                        timeout=WAIT, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        return [m for m in got if m.hcop == hcop]


# ---- the wait belongs to the ComPrimitive, not its handle, and to the bus -----------------------------

OWED_READ = bytes.fromhex("22F190")
OWED_READ_ANSWER = bytes.fromhex("62F19001")
NEXT_READ = bytes.fromhex("22F191")
NEXT_READ_ANSWER = bytes.fromhex("62F19102")
OWED_LATE_MS = 600  # inside P2max 1 s, long after a loaded machine's cancel or close
SHARED_HCOP = 0x51


def owner_services():
    return [{"request": "22 F1 90", "answers": [{"data": s.hexs(OWED_READ_ANSWER), "delay_ms": OWED_LATE_MS}]},
            {"request": "22 F1 91", "answers": [s.hexs(NEXT_READ_ANSWER)]}]


def owner_iso(test):
    return iso_link(test, [s.service(OWED_READ, [{"data": s.hexs(OWED_READ_ANSWER), "delay_ms": OWED_LATE_MS}]),
                           s.service(NEXT_READ, [NEXT_READ_ANSWER])], p2max=10000)


def owner_raw(test):
    return raw_link(test, [s.service(OWED_READ, [{"data": s.hexs(OWED_READ_ANSWER), "delay_ms": OWED_LATE_MS}]),
                           s.service(NEXT_READ, [NEXT_READ_ANSWER])], p2max=10000)


def raw_frame(payload):
    return (bytes([len(payload)]) + payload).ljust(8, b"\0")


class OwnerRow:
    """A link type: its opener, what it sends for each request and what the
    next request's result is (raw CAN: the frame record's data)."""

    def __init__(self, name, opener, link, frame=lambda p: p, answer=lambda p: p, reopen=None):
        self.name, self.opener, self.link, self.frame, self.answer = name, opener, link, frame, answer
        self.reopen = reopen  # what the link needs after it is opened again


def start_again(test, session, link):
    got = session.cop(link, b"", num_send=0, num_recv=0, cop_type=t.STARTCOMM, timeout=WAIT)
    test.assertEqual(s.error_codes(got), [], got)


OWNER_ROWS = [
    OwnerRow("ISO 15765-2", owner_iso, ISO),
    OwnerRow("raw CAN outside raw mode", owner_raw, RAW, frame=raw_frame, answer=lambda p: bytes([len(p)]) + p),
    OwnerRow("TP2.0", lambda test: tp20_link(test, owner_services(), p2max=10000), TP20, reopen=start_again),
    OwnerRow("TP1.6", lambda test: tp16_link(test, owner_services(), p2max=10000), TP16, reopen=start_again),
]

# How the ComPrimitive whose answer is owed ends, and who comes next.
SAME_HCOP, PARAM_UNDER_IT, NEW_HCOP, CLOSE_REOPEN = "same hCop", "a ComParam command under its hCop", \
    "a new hCop (control)", "the link closed and opened again"


class OwnerTest(unittest.TestCase):
    """22 F1 90 is answered 600 ms late, inside P2max 1 s; it ends 20 ms
    after its 201 (a cancel, or a close of the link). Whatever comes next
    on the link is held until that answer is in: 22 F1 91 gets its own
    answer, never the owed one."""

    def test_table(self):
        for row in OWNER_ROWS:
            for how in (SAME_HCOP, PARAM_UNDER_IT, NEW_HCOP, CLOSE_REOPEN):
                with self.subTest(row=row.name, next=how):
                    session = row.opener(self)
                    try:
                        self.run_row(session, row, how)
                    finally:
                        closing(self, session)

    def run_row(self, session, row, how):
        c = session.client
        c.send(zv.comprimitive(row.link, SHARED_HCOP, data=row.frame(OWED_READ), expected=[zv.expected_response(0, 1)]))
        c.recv_until(lambda m: m.kind == zv.ACK and m.hcop == SHARED_HCOP and m.code == 201, timeout=WAIT)
        if how == CLOSE_REOPEN:
            close_and_reopen(self, session, row)
        else:
            c.send(zv.control(row.link, 0x81, SHARED_HCOP))
            self.assertEqual(c.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=WAIT)[-1].value, 0)
        if how == PARAM_UNDER_IT:
            c.send(zv.param_command(row.link, SHARED_HCOP, 4))
            c.recv_until(lambda m: m.kind == zv.READBACK and m.hcop == SHARED_HCOP, timeout=WAIT)
        after = SHARED_HCOP if how == SAME_HCOP else session.next_hcop() + 0x100
        c.send(zv.comprimitive(row.link, after, data=row.frame(NEXT_READ), expected=[zv.expected_response(0, 1)]))
        got = c.recv_until(lambda m: m.kind == zv.ACK and m.hcop == after and m.code == s.FINAL, timeout=WAIT,
                           keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        got = [m for m in got if m.hcop == after]
        results = [bytes(m.data) for m in s.results(got)]
        if row.link == RAW:
            results = [r[13:r[0]] for r in results]  # a frame record: its length, the frame's data at 13
        self.assertEqual(results, [row.answer(NEXT_READ_ANSWER)], got)
        self.assertEqual(s.error_codes(got), [], got)


def close_and_reopen(test, session, row):
    """The link closed and opened again, ready for requests as its opener
    left it (raw CAN: its URID and P2max; a connection: its StartComm)."""
    test.assertEqual(session.close_link(row.link).code, 0)
    test.assertEqual(session.open_link(row.link).code, 0)
    if row.link == RAW:
        raw_params_again(test, session)
    if row.reopen is not None:
        row.reopen(test, session, row.link)


def raw_params_again(test, session):
    urid = struct.pack(">I", 7) + bytes([0, 0]) + struct.pack(">I", 0x7E0) + bytes([0, 0]) + struct.pack(">I", 0x7E8)
    test.assertEqual(session.set_urids(RAW, [urid]), [])
    set_times(test, session, RAW, p2max=10000)


# ---- "no limit": P2max FFFFFFFF holds nothing ------------------------------------------------------

class NoLimitRow:
    def __init__(self, name, opener, link, next_request, next_answer, frame=lambda p: p, answer=lambda p: p,
                 reopen=None, answered_ends=("send-only", "cancelled", "closed")):
        self.name, self.opener, self.link = name, opener, link
        self.next_request, self.next_answer = next_request, next_answer
        self.frame, self.answer, self.reopen = frame, answer, reopen
        self.answered_ends = answered_ends  # the ends after which the ECU answers late


ISO_SERVICES = [s.service(READ, [READ_ANSWER]), s.service(TESTER_PRESENT, []), s.service(SILENT, [])]
TP_SERVICES = [{"request": "1A 9B", "answers": [s.hexs(READ_ANSWER)]}, {"request": "3E 80", "answers": []},
               {"request": "21 01", "answers": []}]


def late_owed(ms=600):
    return {"request": "22 F1 90", "answers": [{"data": "62 F1 90 01", "delay_ms": ms}]}


NO_LIMIT_ROWS = [
    NoLimitRow("ISO 15765-2", lambda test: iso_link(test, ISO_SERVICES + [late_owed()], p2max=NO_LIMIT), ISO,
               READ, READ_ANSWER),
    NoLimitRow("TP2.0", lambda test: tp20_link(test, TP_SERVICES + [late_owed()], p2max=NO_LIMIT), TP20, READ,
               READ_ANSWER, reopen=start_again),
    NoLimitRow("TP1.6", lambda test: tp16_link(test, TP_SERVICES + [late_owed()], p2max=NO_LIMIT), TP16, READ,
               READ_ANSWER, reopen=start_again),
    # Raw CAN has no built-in P2*: its wait ends at its built-in P2max, 50 ms,
    # where a cancel or a close from the client may come too late.
    NoLimitRow("raw CAN outside raw mode",
               lambda test: raw_link(test, [s.service(READ, [READ_ANSWER]), s.service(SILENT, []), late_owed(30)],
                                     p2max=NO_LIMIT),
               RAW, READ, READ_ANSWER, frame=raw_frame, answer=lambda p: bytes([len(p)]) + p,
               answered_ends=("send-only",)),
]


class NoLimitTest(unittest.TestCase):
    """P2max FFFFFFFF: the first ComPrimitive is never answered (21 01) or
    answered 600 ms late (22 F1 90); it is sent only, cancelled after its
    201, or ends with a close of its link (which is opened again). The
    running request has no time limit, a cancel and a close free the link
    at once, and the next request gets its own answer, never the owed one."""

    def test_table(self):
        for row in NO_LIMIT_ROWS:
            for first_ends in ("send-only", "cancelled", "closed"):
                for first in (SILENT, OWED_READ) if first_ends in row.answered_ends else (SILENT,):
                    with self.subTest(row=row.name, first=first_ends, answered=first == OWED_READ):
                        session = row.opener(self)
                        try:
                            self.run_row(session, row, first_ends, first)
                        finally:
                            closing(self, session)

    def run_row(self, session, row, first_ends, first_request):
        first = session.next_hcop()
        c = session.client
        if first_ends == "send-only":
            c.send(zv.comprimitive(row.link, first, data=row.frame(first_request), num_recv=0))
            c.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == s.FINAL, timeout=WAIT)
        else:
            c.send(zv.comprimitive(row.link, first, data=row.frame(first_request),
                                   expected=[zv.expected_response(0, 1)]))
            c.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 201, timeout=WAIT)
        if first_ends == "cancelled":
            c.send(zv.control(row.link, 0x81, first))
            answer = c.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=WAIT)[-1]
            self.assertEqual(answer.value, 0)
        elif first_ends == "closed":
            close_and_reopen(self, session, row)
        got = session.cop(row.link, row.frame(row.next_request), timeout=WAIT)
        results = [bytes(m.data) for m in s.results(got)]
        if row.link == RAW:
            results = [r[13:r[0]] for r in results]
        self.assertEqual(results, [row.answer(row.next_answer)], got)
        self.assertEqual(s.error_codes(got), [], got)


# ---- a response-pending storm is bounded -------------------------------------------------------------

def storm(pending):
    """7F xx 78 at once, then each second for 30 s."""
    return [{"data": pending, "delay_ms": 5}] + [{"data": pending, "delay_ms": 1000} for _ in range(30)]
COMPLETION_2S = 20000


class StormRow:
    def __init__(self, name, opener, link, frame_id):
        self.name, self.opener, self.link, self.frame_id = name, opener, link, frame_id


STORM_ROWS = [
    StormRow("ISO 15765-2", lambda test: iso_link(test, [s.service(READ, [READ_ANSWER]),
                                                         {"request": s.hexs(SILENT), "answers": storm("7F 21 78")}],
                                                  p2max=1000, p2star=50000, rc78=COMPLETION_2S), ISO, 0x7E0),
    StormRow("TP2.0", lambda test: tp20_link(test, [{"request": "1A 9B", "answers": [s.hexs(READ_ANSWER)]},
                                                    {"request": "21 01",
                                                     "answers": storm("7F 21 78")}],
                                             p2max=1000, p2star=50000, rc78=COMPLETION_2S), TP20, 0x740),
]


class StormTest(unittest.TestCase):
    def test_table(self):
        for row in STORM_ROWS:
            with self.subTest(row.name):
                session = row.opener(self)
                try:
                    first = session.next_hcop()
                    session.client.send(zv.comprimitive(row.link, first, data=SILENT,
                                                        expected=[zv.expected_response(0, 1)]))
                    session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 201,
                                              timeout=WAIT)
                    session.client.send(zv.control(row.link, 0x81, first))
                    session.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=WAIT)
                    after = session.next_hcop()
                    session.client.send(zv.comprimitive(row.link, after, data=READ,
                                                        expected=[zv.expected_response(0, 1)]))
                    # Its request goes out within the completion limit (2 s from the
                    # first response pending, right after the request).
                    session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == after and m.code == s.FINAL,
                                              timeout=WAIT)
                    frames = [f for f in captured(self, session) if f.id == row.frame_id]
                    first_out = next(f for f in frames if SILENT in bytes(f.data))
                    next_out = next(f for f in frames if READ in bytes(f.data))
                    waited_s = (next_out.time_us - first_out.time_us) / 1e6
                    self.assertLess(waited_s, 2.0 + 1.0, frames)
                finally:
                    closing(self, session)


# ---- TP2.0: the owed answer crossing the next request's frame ----------------------------------------

READ_DATA = bytes.fromhex("2101")
READ_DATA_ANSWER = bytes.fromhex("6101010203")


class CrossingTest(unittest.TestCase):
    """Link 200 with P2max 300 ms (room for a loaded machine's own answers):
    the ECU answers 1A 9B 297 to 303 ms after the request, around the end
    of the window of the cancelled ComPrimitive, so that its answer comes
    just before, with or just after the frame of the next request, 21 01."""

    def test_sweep_across_the_end_of_the_window(self):
        for delay_ms in range(297, 304):
            with self.subTest(delay_ms=delay_ms):
                services = [{"request": "1A 9B", "answers": [{"data": s.hexs(READ_ANSWER), "delay_ms": delay_ms}]},
                            {"request": "21 01", "answers": [s.hexs(READ_DATA_ANSWER)]}]
                session = tp20_link(self, services, p2max=3000)
                try:
                    first = session.next_hcop()
                    session.client.send(zv.comprimitive(TP20, first, data=READ, expected=[zv.expected_response(0, 1)]))
                    session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 201,
                                              timeout=WAIT)
                    session.client.send(zv.control(TP20, 0x81, first))
                    session.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=WAIT)
                    # Past the window the owed answer is a late one: an expected
                    # response that names the service keeps it apart.
                    named = [zv.expected_response(0, 1, [(0xFF, 0x61), (0xFF, 0x01)])]
                    for _ in range(2):  # the answer, and a channel still good for the next
                        got = session.cop(TP20, READ_DATA, timeout=WAIT, expected=named)
                        self.assertEqual([m.data for m in s.results(got)], [READ_DATA_ANSWER], got)
                        self.assertEqual(s.error_codes(got), [], got)
                finally:
                    closing(self, session)


class BehindTheOwedExchangeTest(unittest.TestCase):
    """Link 200 at its defaults (P2max 100 ms): 1A 9B is answered 97 to
    103 ms after its request, across the end of the window, and cancelled
    30 ms after its 201; 21 01 is sent right behind the cancel. The ECU
    finishes what it owes or not, and acknowledges at once or 3 ms late, so
    that its answer to 21 01 comes while the layer is still in the owed
    message's exchange, or before the ECU has acknowledged 21 01: taken with
    every frame acknowledged, it is 21 01's result, and the channel holds."""

    def test_sweep(self):
        for finish in (True, False):
            for ack_delay_ms in (0, 3):
                for delay_ms in range(97, 104):
                    with self.subTest(finish=finish, ack_delay_ms=ack_delay_ms, delay_ms=delay_ms):
                        self.run_row(finish, ack_delay_ms, delay_ms)

    def run_row(self, finish, ack_delay_ms, delay_ms):
        services = [{"request": "1A 9B", "answers": [{"data": s.hexs(READ_ANSWER), "delay_ms": delay_ms}]},
                    {"request": "21 01", "answers": [s.hexs(READ_DATA_ANSWER)]}]
        ecu = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
               "t1": "8A", "t3": "01", "finish_answers": finish, "ack_delay_ms": ack_delay_ms, "services": services}
        session = s.Session(bus(ecu), pcap=True)
        try:
            self.assertEqual(session.open_link(TP20).code, 0)
            got = session.cop(TP20, b"", num_send=0, num_recv=0, cop_type=t.STARTCOMM, timeout=WAIT)
            self.assertEqual(s.error_codes(got), [], got)
            first = session.next_hcop()
            session.client.send(zv.comprimitive(TP20, first, data=READ, expected=[zv.expected_response(0, 1)]))
            session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 201, timeout=WAIT)
            time.sleep(0.03)
            session.client.send(zv.control(TP20, 0x81, first))
            after = session.next_hcop()
            named = [zv.expected_response(0, 1, [(0xFF, 0x61), (0xFF, 0x01)])]
            session.client.send(zv.comprimitive(TP20, after, data=READ_DATA, expected=named))
            got = session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == after and m.code == s.FINAL,
                                            timeout=WAIT, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
            got = [m for m in got if m.hcop == after]
            self.assertEqual([m.data for m in s.results(got)], [READ_DATA_ANSWER], got)
            self.assertEqual(s.error_codes(got), [], got)
            got = session.cop(TP20, READ_DATA, timeout=WAIT, expected=named)  # the channel holds
            self.assertEqual([m.data for m in s.results(got)], [READ_DATA_ANSWER], got)
        finally:
            closing(self, session)


# ---- late answers ---------------------------------------------------------------------------------------

LATE_ANSWER = bytes.fromhex("7E80")


class LateRow:
    def __init__(self, name, opener, link):
        self.name, self.opener, self.link = name, opener, link


LATE_MS = 303  # behind P2max 300 ms


def late_services():
    return [{"request": "3E 80", "answers": [{"data": s.hexs(LATE_ANSWER), "delay_ms": LATE_MS}]},
            {"request": "1A 9B", "answers": [s.hexs(READ_ANSWER)]}]


LATE_ROWS = [
    LateRow("ISO 15765-2", lambda test: iso_link(test, [s.service(TESTER_PRESENT, [{"data": s.hexs(LATE_ANSWER),
                                                                                   "delay_ms": LATE_MS}]),
                                                        s.service(READ, [READ_ANSWER])], p2max=3000), ISO),
    LateRow("TP2.0", lambda test: tp20_link(test, late_services(), p2max=3000), TP20),
    LateRow("TP1.6", lambda test: tp16_link(test, late_services(), p2max=3000), TP16),
]


class LateAnswerTest(unittest.TestCase):
    """An ECU answers a send-only 3E 80 303 ms late, behind P2max 300 ms: a
    late answer. The next request's expected response names its service
    (5A 9B), so the late answer is none of its results; whatever the late
    answer meets, the connection stays good for the requests after it."""

    def test_table(self):
        named = [zv.expected_response(0, 1, [(0xFF, READ_ANSWER[0]), (0xFF, READ_ANSWER[1])])]
        for row in LATE_ROWS:
            for expected, name in ((named, "named"), (None, "any response")):
                with self.subTest(row=row.name, expected=name):
                    session = row.opener(self)
                    try:
                        first = session.next_hcop()
                        session.client.send(zv.comprimitive(row.link, first, data=TESTER_PRESENT, num_recv=0))
                        session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 0,
                                                  timeout=WAIT)
                        got = session.cop(row.link, READ, timeout=WAIT, expected=expected)
                        results = [m.data for m in s.results(got)]
                        if expected is named:
                            self.assertEqual(results, [READ_ANSWER], got)
                        else:  # the late answer may be its result: nothing tells them apart
                            self.assertIn(results, ([READ_ANSWER], [LATE_ANSWER]), got)
                        self.assertEqual(s.error_codes(got), [], got)
                        for _ in range(2):
                            got = session.cop(row.link, READ, timeout=WAIT, expected=named)
                            self.assertEqual([m.data for m in s.results(got)], [READ_ANSWER], got)
                            self.assertEqual(s.error_codes(got), [], got)
                    finally:
                        closing(self, session)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
