"""K-line where the ECU or the line acts first, against K-line ECUs outside
the simulator (its external K-line endpoint): KW1281 after a keep-alive
that failed and after a cancel while the ECU still owes blocks; KWP2000
after a stray byte, a stray byte with a whole frame behind it in one
burst, a start of message that brings no byte, and a request made while
an ECU frame is on the line of a device that does not mark its echoes."""

import threading
import time
import unittest

import kline_peer as p
import kline_session as k
import kw1281_peer as kw
import serverharness as h
import zvclient as zv
from test_kline_outside_ecu import ADDRESSED, FIVE_BAUD_MODE_1, FORMS, KLINE_LINK, Cells, LineTest, OutsideEcuTest

WAIT = 10.0  # seconds; only a failing test waits this long
KW1281_LINK = 386
CANCEL = 0x81
IDENTIFICATION = [bytes.fromhex("F6303338393036303138432020"), bytes.fromhex("F6312E384C205234")]
ANSWER_29_01 = bytes.fromhex("E701C82E05FA9C0A2000250000")
LATE_MS = 300  # the ECU's answer comes this long after the request


class Kw1281Base(unittest.TestCase):
    """Link 386 at its built-in set (tester present on, every 1 s), the
    ECU's bytes allowed 400 ms apart (a loaded machine)."""

    SERVICES = {b"\x29\x01": [(ANSWER_29_01, LATE_MS)]}

    def setUp(self):
        self.peer = kw.Kw1281Peer(IDENTIFICATION, self.SERVICES)
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu()), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.messages = []
        self.assertEqual(self.s.open_link(KW1281_LINK).code, 0)
        self.assertEqual(self.s.write_altl(KW1281_LINK, k.w102({k.W_P1MAX: (4000).to_bytes(4, "big")})), [])

    def tearDown(self):
        code = self.s.close()
        self.peer.close()
        self.assertEqual(code, 0, self.s.server.stderr)

    def read(self, until, timeout=WAIT, keep=None):
        """Takes the server's messages until `until()` holds; a control
        answer goes to `keep`."""
        deadline = time.monotonic() + timeout
        while not until():
            self.assertLess(time.monotonic(), deadline, self.messages)
            m = self.s.client.recv(0.02)
            if m is not None and m.kind in (zv.ACK, zv.RESULT):
                self.messages.append(m)
            elif m is not None and m.kind == zv.CONTROL_ANSWER and keep is not None:
                keep.append(m)

    def send(self, data, cop_type=k.SENDRECV):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(KW1281_LINK, hcop, data=data, cop_type=cop_type,
                                           expected=[zv.expected_response(0, 1)]))
        return hcop

    def of(self, hcop):
        return [m.code if m.kind == zv.ACK else m.data for m in self.messages if m.hcop == hcop]

    def run_cop(self, data, cop_type=k.SENDRECV):
        hcop = self.send(data, cop_type)
        self.read(lambda: 0 in self.of(hcop))
        return self.of(hcop)

    def start(self):
        got = self.run_cop(b"", k.STARTCOMM)
        self.assertEqual([c for c in got if isinstance(c, int) and c not in (0, 201)], [], got)
        return got

    def link_reports(self):
        return [m.code for m in self.messages if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK]

    def cancel(self, hcop):
        self.s.client.send(zv.control(KW1281_LINK, CANCEL, hcop))
        answer = []
        self.read(lambda: answer, keep=answer)
        self.assertEqual(answer[0].value, 0)
        return len(self.messages)

    def blocks(self, side, title=None):
        return [b for s, b in self.peer.blocks if s == side and (title is None or b[2] == title)]

    def answered(self):
        """29 01 is answered with the ECU's own block, and the block
        counters ran on without a NoAck on either side."""
        self.assertEqual(self.run_cop(b"\x29\x01"), [201, ANSWER_29_01, 0], self.messages)
        self.assertEqual(self.blocks("tester", 0x0A) + self.blocks("ecu", 0x0A), [])


class Kw1281FailedKeepAliveTest(Kw1281Base):
    """The ECU answers the first keep-alive and then fails the second: a
    request made now ends at once with its error code (also one queued
    behind it), a StartComm sets the connection up again, and the link is
    usable."""

    def run_row(self, fault, reported):
        setattr(self.peer, fault, 2)
        self.start()
        self.read(lambda: len(self.link_reports()) >= 2)
        self.assertEqual(self.link_reports(), [361, reported])
        self.assertEqual(self.peer.keep_alives, 2)
        first, second = self.send(b"\x29\x01"), self.send(b"\x29\x01")
        self.read(lambda: 0 in self.of(first) and 0 in self.of(second), timeout=5)
        for hcop in (first, second):
            codes = self.of(hcop)
            self.assertEqual([c for c in codes if not isinstance(c, int)], [], codes)
            self.assertNotEqual([c for c in codes if c not in (0, 201)], [], codes)
        self.start()
        self.assertEqual(len([e for e in self.peer.seen() if e["event"] == "five_baud"]), 2)
        self.answered()

    def test_an_unanswered_keep_alive(self):
        self.run_row("silent_at_keep_alive", 1500)

    def test_an_ecu_block_out_of_turn_meets_the_keep_alive(self):
        self.run_row("block_at_keep_alive", 1108)


class Kw1281BusyLineTest(Kw1281Base):
    """Another node on the line sends a byte every 40 ms, so the line never
    falls quiet for the ECU's inter-byte time (400 ms here): a StartComm
    waits for a quiet line no longer than its idle time (CP_TIdle, 400 ms)
    beyond that, and ends with its initialisation's error code; once the
    line is quiet a StartComm sets the connection up and a request is
    answered."""

    def test_a_startcomm_on_a_busy_line_ends_and_one_on_a_quiet_line_connects(self):
        self.start()
        stop = threading.Event()

        def chatter():
            while not stop.wait(0.04):
                self.peer.put(p.send(b"\x55", gap_ms=0))
        thread = threading.Thread(target=chatter)
        thread.start()
        try:
            for _ in range(2):
                got = self.run_cop(b"", k.STARTCOMM)
                self.assertEqual(got, [201, 1001, 0], got)
        finally:
            stop.set()
            thread.join()
        self.start()
        self.answered()


class Kw1281OwedBlocksTest(Kw1281Base):
    """A cancel while the ECU still owes blocks: the cancelled ComPrimitive
    gets nothing more, the owed blocks are taken and dropped, and the next
    request goes out after them and is answered."""

    SERVICES = {b"\x29\x01": [(ANSWER_29_01, LATE_MS)],
                b"\x29\x03": [(bytes.fromhex("E70301"), 0), (bytes.fromhex("E70302"), LATE_MS),
                              (bytes.fromhex("E70303"), 0)]}

    def owed_after_cancel(self, hcop, cancelled_when):
        self.read(cancelled_when)
        at = self.cancel(hcop)
        self.answered()
        self.assertEqual([m for m in self.messages[at:] if m.hcop == hcop], [])
        self.assertEqual(self.link_reports(), [])
        self.assertTrue(self.peer.counters_run_on(), self.peer.blocks)

    def test_an_owed_answer(self):
        self.start()
        hcop = self.send(b"\x29\x01")
        # The request's block is out, the ECU's answer still to come.
        self.owed_after_cancel(hcop, lambda: self.blocks("tester", 0x29))
        self.assertIn(ANSWER_29_01[:3], [b[2:5] for b in self.blocks("ecu")][:-1])

    def test_a_multi_block_answer(self):
        self.start()
        hcop = self.send(b"\x29\x03")
        self.owed_after_cancel(hcop, lambda: [b for b in self.blocks("ecu") if b[2:5] == bytes.fromhex("E70301")])
        titles = [b[2:5].hex() for b in self.blocks("ecu")]
        self.assertLess(titles.index("e70303"), titles.index(ANSWER_29_01[:3].hex()))

    def test_a_startcomm_right_after_one_cancelled_at_its_initialisation(self):
        # The cancel comes as the five-baud initialisation has run; the
        # ECU's first byte reaches the line only 60 ms later, after the next
        # StartComm (20 ms after the cancel) has begun: it is dropped, never
        # taken into the new set-up.
        for round in range(2):
            with self.subTest(round=round):
                self.peer.first_byte_late_s = 0.06
                inits = len([e for e in self.peer.seen() if e["event"] == "five_baud"])
                hcop = self.send(b"", k.STARTCOMM)
                self.read(lambda: len([e for e in self.peer.seen() if e["event"] == "five_baud"]) > inits)
                at = self.cancel(hcop)
                time.sleep(0.02)
                self.start()
                self.assertEqual([m for m in self.messages[at:] if m.hcop == hcop], [])
                self.answered()

    def test_a_startcomm_right_after_a_cancelled_one(self):
        # Cancelled at points 0-390 ms into the set-up (the five-baud
        # address, the identification blocks and their handshakes), the next
        # StartComm 20 ms later: the bytes of the cancelled exchange the ECU
        # still sends are no part of the new set-up. The ECU sends each byte
        # 25 ms after the complement of the one before.
        self.peer.byte_delay_ms = 25
        for ms in range(0, 400, 30):
            with self.subTest(cancelled_after_ms=ms):
                hcop = self.send(b"", k.STARTCOMM)
                time.sleep(ms / 1000)
                self.s.client.send(zv.control(KW1281_LINK, CANCEL, hcop))
                answer = []
                self.read(lambda: answer, keep=answer)
                at = len(self.messages)
                # 0: cancelled; or the set-up had ended before the cancel came.
                self.assertIn(answer[0].value, (0, 29))
                time.sleep(0.02)
                self.start()
                self.assertEqual([m for m in self.messages[at:] if m.hcop == hcop], [])
                self.assertEqual(self.run_cop(b"\x29\x01"), [201, ANSWER_29_01, 0], self.messages[at:])

    def test_a_cancelled_initialisation(self):
        self.peer.identification_pause = 0.4
        hcop = self.send(b"", k.STARTCOMM)
        # The first identification block is in, the second still to come.
        self.read(lambda: self.blocks("ecu"))
        at = self.cancel(hcop)
        self.start()
        self.assertEqual([m for m in self.messages[at:] if m.hcop == hcop], [])
        self.assertEqual(len([e for e in self.peer.seen() if e["event"] == "five_baud"]), 2)
        self.answered()


P2MAX_300MS = (3000).to_bytes(4, "big")
# The ECU ends its session after 5 s without a request (P3max).
P3MAX_US = 5000000
STRAY = b"\xB8"  # begins a frame of 60 bytes with address bytes
ANSWER_21_01 = bytes.fromhex("6101A1A2A3A4A5A6A7A8")
OTHER_TESTER = bytes.fromhex("86F2106102610568AA63")  # holds 02 61 05 68
WITHOUT_ADDRESS = bytes.fromhex("076106AA02610669EA")  # holds 02 61 06 69
_CUT_HEADER_BODY = bytes.fromhex("8005100C55555555026105685555555555")
CUT_HEADER_BURST = _CUT_HEADER_BODY[:-1] + bytes([p.checksum(_CUT_HEADER_BODY[:-1])])


class StrayByteTest(OutsideEcuTest):
    """Link 320 with the ECU's key bytes EF 8F and P2max 300 ms: a stray
    byte ends no request early. A stray byte straight before a frame begins
    a frame of the stray byte's length, and the next frame begins right
    after it: the line gives what the bytes are read as, never a frame
    searched for inside one."""

    ANSWERS = {p.request(b"\x21\x01"): [p.send(STRAY), p.send(p.answer(ANSWER_21_01), after_ms=150)],
               p.request(b"\x21\x02"): [p.send(p.answer(b"\x61\x02\xB1"))],
               p.request(b"\x21\x05"): [p.send(b"\x81" + OTHER_TESTER)],
               p.request(b"\x21\x06"): [p.send(b"\x81" + WITHOUT_ADDRESS)]}

    def test_a_stray_byte_before_the_answer(self):
        self.start_kline({k.A163_P2MAX: P2MAX_300MS})
        self.assertEqual(self.request(b"\x21\x01"), ([], [ANSWER_21_01]))
        self.assertEqual(self.request(b"\x21\x02"), ([], [bytes.fromhex("6102B1")]))

    # 81 86 F2 10 61 claims a frame of 5 bytes, and its checksum fails:
    # nothing behind it in the burst is a frame (not 02 61 05 68 inside the
    # frame to F2), and the request ends with its error code.
    def test_a_stray_byte_before_a_whole_frame_to_another_tester(self):
        self.start_kline({k.A163_P2MAX: P2MAX_300MS})
        for _ in range(2):
            self.assertEqual(self.request(b"\x21\x05"), ([4201], []))
        self.assertEqual(p.LineOracle(ADDRESSED).outcome([(20, b"\x81" + OTHER_TESTER)]), ([4201], []))
        self.assertEqual(self.request(b"\x21\x02"), ([], [bytes.fromhex("6102B1")]))

    # 81 07 61 06 AA fails its checksum: 02 61 06 69 behind it is no frame.
    def test_a_stray_byte_before_a_whole_answer_without_address_bytes(self):
        self.start_kline({k.A163_P2MAX: P2MAX_300MS})
        for _ in range(2):
            self.assertEqual(self.request(b"\x21\x06"), ([4201], []))
        self.assertEqual(self.request(b"\x21\x02"), ([], [bytes.fromhex("6102B1")]))

    # A frame to the tester cut after 80 F1, and at once a frame with a
    # length byte whose data holds 02 61 05 68: 80 F1 80 05 ... is one frame
    # of ten bytes that fails its checksum, and nothing behind it is one.
    def test_a_cut_header_before_a_frame_with_a_length_byte(self):
        burst = b"\x80\xF1" + CUT_HEADER_BURST
        self.peer.answers[p.request(b"\x21\x07")] = [p.send(burst)]
        self.start_kline({k.A163_P2MAX: P2MAX_300MS})
        for _ in range(2):
            self.assertEqual(self.request(b"\x21\x07"), ([4201], []))
        self.assertEqual(self.request(b"\x21\x02"), ([], [bytes.fromhex("6102B1")]))


class Kwp2000OwedAnswerTest(LineTest):
    """A KWP2000 request cancelled while its answer is still due (it comes
    1.5 s after the request, within P2max 3 s), the next request made at
    once: the owed answer is taken and dropped, never the next request's
    result, and the next request goes out after it and gets its own."""

    OWED = p.answer(b"\x61\x01\x11")
    # 21 09 answered at once, so that 21 01's answer, 1.5 s after the ECU's
    # last bytes, comes that long after 21 01 on the line.
    ANSWERS = {p.request(b"\x21\x09"): [p.send(p.answer(b"\x61\x09"))],
               p.request(b"\x21\x01"): [p.send(OWED, after_ms=1500)],
               p.request(b"\x21\x02"): [p.send(p.answer(b"\x61\x02\x22"), after_ms=300)]}

    def test_the_owed_answer_is_dropped(self):
        self.start_kline({k.A163_P2MAX: (30000).to_bytes(4, "big")})
        self.assertEqual(self.request(b"\x21\x09"), ([], [b"\x61\x09"]))
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(KLINE_LINK, hcop, data=b"\x21\x01", expected=[zv.expected_response(0, 1)]))
        deadline = time.monotonic() + WAIT
        while p.request(b"\x21\x01") not in self.s.line_writes():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.s.client.send(zv.control(KLINE_LINK, CANCEL, hcop))
        got = self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, keep=lambda m: m.kind != zv.LOG)
        self.assertEqual(got[-1].value, 0, got)
        self.assertEqual([m for m in got if m.kind == zv.RESULT], [], got)
        self.assertEqual(self.request(b"\x21\x02"), ([], [b"\x61\x02\x22"]))
        # It went on the line after the owed answer: that came before its echo.
        order = self.line_order()
        self.assertLess(order.index(("read", self.OWED)), order.index(("read", p.request(b"\x21\x02"))))
        self.assertEqual(self.request(b"\x21\x09"), ([], [b"\x61\x09"]))


class Kwp2000OwedAnswerUnmarkedTest(Kwp2000OwedAnswerTest):
    DEVICE = {"kline_echo_unmarked": True}


def other_tester(form, n):
    """A whole frame with address bytes to tester F2 whose data holds a
    whole frame of the link's form to the tester."""
    data = bytes([0x61, n]) + Cells(form).inner(n) + b"\xAA"
    head = bytes([0x80 | len(data), 0xF2, p.ECU_ADDRESS]) + data
    return head + bytes([p.checksum(head)])


def stray_rows(form):
    """(condition, the answer as datagrams, what comes back) for 21 n."""
    cells = Cells(form)
    whole = lambda frame: ([], [form.data(frame)])
    return [
        # The ECU's inverted address, which the device does not take in
        # mode 1, comes before the first answer.
        ("after five-baud init in mode 1", [p.send(cells.holding(1))], whole(cells.holding(1))),
        ("a stray byte, the answer within P2max", [p.send(STRAY), p.send(cells.short(2), after_ms=150)],
         whole(cells.short(2))),
        ("a stray byte, a pause, a whole frame to another tester, then the answer",
         [p.send(b"\x81"), p.send(other_tester(form, 3), after_ms=30), p.send(cells.short(3), after_ms=100)],
         whole(cells.short(3))),
        # Straight before: the stray byte begins a frame of its own length,
        # and the next begins right after it; what the line reads is taken.
        ("a stray byte and the whole answer", [p.send(b"\x81" + cells.holding(4))],
         p.LineOracle(form).outcome([(20, b"\x81" + cells.holding(4))])),
        ("after them", [p.send(cells.holding(5))], whole(cells.holding(5))),
    ]


class StrayByteFormTableTest(OutsideEcuTest):
    """Every header form, one session each: what comes back after a stray
    byte is the ECU's whole answer, never a frame from inside another."""

    def setUp(self):
        self.ended = True  # each test starts its own session

    def run_form(self, form):
        rows = stray_rows(form)
        requests = [form.request(bytes([0x21, n])) for n in range(1, len(rows) + 1)]
        self.peer = p.Peer({q: datagrams for q, (_, datagrams, _) in zip(requests, rows)})
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu(key_bytes=form.key_bytes)), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.ended = False
        init = dict(FIVE_BAUD_MODE_1)
        init.update(form.init)
        self.start_kline(init)
        for n, (condition, _, outcome) in enumerate(rows, 1):
            with self.subTest(condition=condition):
                self.assertEqual(self.request(bytes([0x21, n])), outcome)


def _form_test(form):
    return lambda self: self.run_form(form)


for _form in FORMS:
    setattr(StrayByteFormTableTest, "test_" + _form.name.replace(" ", "_").replace("-", "_"), _form_test(_form))


A1, A2 = bytes.fromhex("6101112233"), bytes.fromhex("6102AA")
CUT = p.answer(bytes.fromhex("610301020304050607"))[:5]


class EmptyStartOfMessageWhileWaitingTest(LineTest):
    """A start of message that brings no byte while a request waits for its
    answer, or inside a cut answer: the request ends with the code of what
    happened (no answer: 4201; a cut answer: 4402), and the next request is
    answered in the same session. The device hands a frame over only at its
    end: a frame that has shown no byte may be one of any length with gaps
    up to P1max between its bytes. At the built-in P1max (20 ms) its longest
    time (262 bytes, 5.5 s) is longer than the ECU's session (5 s without a
    request): the wait for it ends inside the session, and nothing leaves
    the line quiet for as long as P3max."""

    ANSWERS = {p.request(b"\x21\x01"): [p.start_of_message()],
               p.request(b"\x21\x03"): [p.send(CUT), p.start_of_message(after_ms=45)],
               p.request(b"\x21\x04"): [],
               p.request(b"\x21\x02"): [p.send(p.answer(A2))]}

    def timed(self, data):
        began = time.monotonic()
        got = self.request(data)
        return got, time.monotonic() - began

    def run_row(self, request, code, init=None):
        changes = {k.A163_P2MAX: P2MAX_300MS}
        changes.update(init or {})
        self.start_kline(changes)
        got, took = self.timed(request)
        self.assertEqual(got, ([code], []))
        for _ in range(2):
            self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
        return took

    def quiet_spans_us(self):
        """The times between the tester's frames on the line (simulated)."""
        times = sorted(e["t_us"] for e in self.peer.seen() if e["event"] == "tester")
        return [b - a for a, b in zip(times, times[1:])]

    def test_waiting_for_the_answer(self):
        # No answer came: the request's own time-out code, not a frame's.
        self.run_row(b"\x21\x01", 4201)
        self.assertTrue(self.indications())
        self.assertLess(max(self.quiet_spans_us()), P3MAX_US)

    def test_inside_a_cut_answer(self):
        # P1max 30 ms: the indication comes within the inter-byte time-out
        # counted from the cut frame's hand-over.
        took = self.run_row(b"\x21\x03", 4402, {k.K88_P1MAX: (300).to_bytes(4, "big")})
        # The cut frame's rest could take 10 bytes at most, not a frame's
        # longest time (262 bytes, 5.5 s).
        self.assertLess(took, 3.0)

    def test_control_without_an_indication(self):
        self.run_row(b"\x21\x04", 4201)


class EmptyStartOfMessageWhileWaitingUnmarkedTest(EmptyStartOfMessageWhileWaitingTest):
    DEVICE = {"kline_echo_unmarked": True}


class EmptyStartOfMessageBeforeARequestTest(LineTest):
    """A device that does not mark its echoes indicates a message that
    brings no byte on a quiet line, 50 ms before a request: its bytes could
    not be told from the echo, so the request waits for them, but only as
    long as the ECU's session allows; it goes out and is answered, and the
    line is never quiet for as long as P3max."""
    DEVICE = {"kline_echo_unmarked": True}
    ANSWERS = {p.request(b"\x21\x02"): [p.send(p.answer(A2))]}

    def test_the_request_goes_out_inside_the_session(self):
        self.start_kline({k.A163_P2MAX: P2MAX_300MS})
        for _ in range(2):
            before = len(self.indications())
            self.peer.put(p.start_of_message())
            self.wait_for_indications(before + 1)
            time.sleep(0.05)
            self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
        times = sorted(e["t_us"] for e in self.peer.seen() if e["event"] == "tester")
        self.assertLess(max(b - a for a, b in zip(times, times[1:])), P3MAX_US)


# The forms whose ECU frames the broken tails below begin: EF 8F with
# address bytes (the tail 80 F1 10), D6 8F with a length byte and 57 8F
# without address bytes (the tail 00).
TAIL_FORMS = [(f, b"\x80\xF1\x10" if f.address else b"\x00") for f in FORMS
              if f.key_bytes in ("EF 8F", "D6 8F", "57 8F")]
TP_TIME, TP_HANDLING, TP_REQRSP, TP_MESSAGE, TP_LENGTH, REPEAT_COUNT = 52, 56, 57, 58, 70, 109


class BrokenTailTest(unittest.TestCase):
    """An answer followed on the line, with no gap, by the start of a frame
    to the tester that breaks off before its length: the line broke before
    the next request went out, so that request is no part of it. It goes
    out and gets its own answer, whether it waited behind a client's
    request or behind the engine's tester present."""

    def open(self, form, answers, init=None):
        self.inbox = []
        self.peer = p.Peer(answers)
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu(key_bytes=form.key_bytes)), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.addCleanup(self.end)
        self.assertEqual(self.s.open_link(KLINE_LINK).code, 0)
        changes = dict(FIVE_BAUD_MODE_1)
        changes.update(form.init)
        changes[k.A163_P2MAX] = P2MAX_300MS
        changes.update(init or {})
        self.assertEqual(self.s.set_altl(KLINE_LINK, changes), [])
        self.assertEqual(k.error_codes(self.s.cop(KLINE_LINK, b"\x81", cop_type=k.STARTCOMM)), [])

    def end(self):
        code = self.s.close()
        self.peer.close()
        self.assertEqual(code, 0, self.s.server.stderr)

    def send(self, data):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(KLINE_LINK, hcop, data=data, expected=[zv.expected_response(0, 1)]))
        return hcop

    def take(self, until, timeout=WAIT):
        """Keeps the server's acknowledgements and results until `until()`."""
        deadline = time.monotonic() + timeout
        while not until():
            self.assertLess(time.monotonic(), deadline, self.inbox)
            m = self.s.client.recv(0.02)
            if m is not None and m.kind in (zv.ACK, zv.RESULT):
                self.inbox.append(m)

    def outcome(self, hcop):
        """Waits for the ComPrimitive's final acknowledgement: (its
        acknowledgement codes, its results)."""
        mine = lambda: [m for m in self.inbox if m.hcop == hcop]
        self.take(lambda: [m for m in mine() if m.kind == zv.ACK and m.code == 0])
        return [m.code for m in mine() if m.kind == zv.ACK], [bytes(m.data) for m in mine() if m.kind == zv.RESULT]

    def test_behind_a_clients_request(self):
        for form, tail in TAIL_FORMS:
            with self.subTest(form=form.name):
                first, second = bytes([0x61, 0x01, 0xA1]), bytes([0x61, 0x02, 0xB2])
                self.open(form, {form.request(b"\x21\x01"): [p.send(form.answer(first) + tail, after_ms=20)],
                                 form.request(b"\x21\x02"): [p.send(form.answer(second), after_ms=20)]})
                try:
                    for _ in range(3):
                        # The second waits behind the first and starts at its final.
                        a, b = self.send(b"\x21\x01"), self.send(b"\x21\x02")
                        self.assertEqual(self.outcome(a), ([201, 0], [first]))
                        self.assertEqual(self.outcome(b), ([201, 0], [second]))
                    self.assertEqual(self.s.line_writes().count(form.request(b"\x21\x02")), 3)
                finally:
                    self.doCleanups()

    def test_behind_the_tester_present(self):
        form, tail = TAIL_FORMS[0]
        tester_present = form.request(b"\x3E\x01")
        second = bytes([0x61, 0x02, 0xB2])
        # The keep-alive's answer comes 100 ms after it; the request made
        # when the keep-alive is on the line waits behind it.
        self.open(form, {tester_present: [p.send(form.answer(b"\x7E\x01") + tail, after_ms=100)],
                         form.request(b"\x21\x02"): [p.send(form.answer(second), after_ms=20)]},
                  {TP_TIME: (3000).to_bytes(4, "big"), TP_HANDLING: b"\x01", TP_REQRSP: b"\x01",
                   TP_MESSAGE: b"\x3E\x01".ljust(12, b"\0"), TP_LENGTH: b"\x02", REPEAT_COUNT: (0).to_bytes(4, "big")})
        for round in range(3):
            deadline = time.monotonic() + WAIT
            while len([e for e in self.peer.seen() if e["event"] == "tester"
                       and bytes.fromhex(e["data"]) == tester_present]) <= round:
                self.assertLess(time.monotonic(), deadline, "no tester present")
                time.sleep(0.005)
            self.assertEqual(self.outcome(self.send(b"\x21\x02")), ([201, 0], [second]))
        self.assertNotIn(361, [m.code for m in self.inbox if m.kind == zv.ACK])


LONG_FRAME = p.answer(bytes([0x61, 0x0F]) + bytes(range(50)))  # 56 bytes


class RequestDuringAnEcuFrame(LineTest):
    """The ECU sends a frame of its own (56 bytes, 5 ms apart) and a request
    is made while it is on the line: it goes out after that frame and is
    answered, on a device that marks its echoes and on one that does not."""

    ANSWERS = {p.request(b"\x21\x02"): [p.send(p.answer(A2)), p.send(LONG_FRAME, after_ms=20, gap_ms=5)],
               p.request(b"\x21\x01"): [p.send(p.answer(A1))]}

    def run_session(self):
        self.start_kline()
        before = len(self.indications())
        self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
        # The long frame's indication: it is on the line.
        self.wait_for_indications(before + 2)
        self.assertEqual(self.request(b"\x21\x01"), ([], [A1]))
        order = self.line_order()
        self.assertLess(order.index(("read", LONG_FRAME)), order.index(("read", p.request(b"\x21\x01"))))


class RequestDuringAnEcuFrameMarking(RequestDuringAnEcuFrame):
    def test_the_request_is_answered(self):
        self.run_session()


class RequestDuringAnEcuFrameUnmarked(RequestDuringAnEcuFrame):
    DEVICE = {"kline_echo_unmarked": True}

    def test_the_request_is_answered(self):
        self.run_session()
        # It went on the line only once the frame's bytes were in.
        order = self.line_order()
        self.assertLess(order.index(("read", LONG_FRAME)), order.index(("write", p.request(b"\x21\x01"))))


SENT_ONLY_ANSWER = bytes.fromhex("6107C1C2")


class SendOnlyAnsweredTest(LineTest):
    """A send-only 21 07 that the ECU answers all the same, 150 ms later,
    and 21 02 (answered 200 ms after it) made as soon as the send-only one
    has ended: nothing in the answer tells whose it is, so 21 02 goes out
    after it and gets its own answer."""

    LATE_S = {p.request(b"\x21\x07"): (0.15, SENT_ONLY_ANSWER), p.request(b"\x21\x02"): (0.2, A2)}

    def answer_late(self, event):
        # Timed from the request (the simulator follows the wall clock).
        late = self.LATE_S.get(bytes.fromhex(event["data"])) if event["event"] == "tester" else None
        if late is not None:
            timer = threading.Timer(late[0], self.peer.put, (p.send(p.answer(late[1])),))
            timer.start()
            self.addCleanup(timer.cancel)
        self.answer_from_table(event)  # the StartComm

    def test_the_next_request_gets_its_own_answer(self):
        self.answer_from_table = self.peer.on_event
        self.peer.on_event = self.answer_late
        self.start_kline({k.A163_P2MAX: P2MAX_300MS})
        self.assertEqual(self.request(b"\x21\x07", num_recv=0), ([], []))
        self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
        # On the line (the device puts a frame written meanwhile after it).
        stamps = {data: stamp for _, data, stamp in self.reads() if data}
        self.assertLess(stamps[p.answer(SENT_ONLY_ANSWER)], stamps[p.request(b"\x21\x02")])


class CancelWhileSendingTest(LineTest):
    """21 01 cancelled as soon as it has started, while its frame is still
    going out (P4min 10 ms between bytes), then a send-only 21 07 and 21 02
    at once: the confirmation of the cancelled frame is nobody's, so the
    send-only request goes out itself, and 21 02 and a StartComm after it
    are answered."""

    ANSWERS = {p.request(b"\x21\x01"): [p.send(p.answer(A1))],
               p.request(b"\x21\x02"): [p.send(p.answer(A2))]}

    def test_the_requests_after_it_go_out_and_are_answered(self):
        self.start_kline({k.A163_P2MAX: P2MAX_300MS, k.K88_P4MIN: (100).to_bytes(4, "big")})
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(KLINE_LINK, hcop, data=b"\x21\x01", expected=[zv.expected_response(0, 1)]))
        self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 201)
        self.s.client.send(zv.control(KLINE_LINK, 0x81, hcop))
        got = self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER)
        self.assertEqual(got[-1].value, 0, got)
        self.assertEqual(self.request(b"\x21\x07", num_recv=0), ([], []))
        self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
        self.assertEqual(k.error_codes(self.s.cop(KLINE_LINK, b"\x81", cop_type=k.STARTCOMM)), [])
        self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
        self.assertIn(("write", p.request(b"\x21\x07")), self.line_order())


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
