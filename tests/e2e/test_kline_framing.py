"""K-line frames delimited by the line, with an outside K-line ECU that sends
byte by byte with real gaps (the simulator's external K-line endpoint): a
long answer with ordinary gaps between its bytes comes whole; a frame to
another tester answers no request; a broken frame leaves nothing behind for
the next request; a pause is measured between the bytes' line time stamps,
not from the device's hand-over; nothing is ever taken from inside another
frame. Judged by what reaches the client on TCP."""

import threading
import time
import unittest

import kline_peer as p
import kline_session as k
import serverharness as h
import test_kline_outside_ecu as o
import zvclient as zv

A2, A3 = bytes.fromhex("6102AA"), bytes.fromhex("6103BB")
# P2max 300 ms: the ECU's answers begin 20 ms after the request, and the
# peer's reaction on a loaded machine stays well inside it.
P2MAX_300MS = (3000).to_bytes(4, "big")


def long_answer(data_bytes):
    """An answer of 61 01 and `data_bytes` bytes with a length byte (80 F1 10 LL ...)."""
    payload = b"\x61\x01" + bytes((i * 7) & 0xFF for i in range(data_bytes))
    head = bytes([0x80, p.TESTER, p.ECU_ADDRESS, len(payload)]) + payload
    return head + bytes([p.checksum(head)]), payload


class FramingTest(o.OutsideEcuTest):
    ANSWERS = {p.request(b"\x21\x02"): [p.send(p.answer(A2))],
               p.request(b"\x21\x03"): [p.send(p.answer(A3))]}

    def start_kline(self, init=None):
        changes = {k.A163_P2MAX: P2MAX_300MS}
        changes.update(init or {})
        return super().start_kline(changes)

    def answer_with(self, request, datagrams):
        self.peer.answers[p.request(request)] = datagrams

    def then_usable(self):
        """The link answers the next requests with their own answers."""
        for q, a in ((b"\x21\x02", A2), (b"\x21\x03", A3)):
            self.assertEqual(self.request(q), ([], [a]), q.hex())


class LongAnswerTest(FramingTest):
    """A frame with a length byte whose bytes come with ordinary gaps takes
    longer on the line than its bytes back to back: it is still one frame."""

    def test_a_long_answer_with_gaps_between_its_bytes_is_taken_whole(self):
        rows = [("100 data bytes 5 ms apart", 100, 5), ("150 bytes 1 ms apart", 144, 1),
                ("back to back", 100, 0), ("255 data bytes 2 ms apart", 253, 2)]
        self.start_kline()
        for name, n, gap in rows:
            with self.subTest(name):
                frame, payload = long_answer(n)
                self.answer_with(b"\x21\x01", [p.send(frame, after_ms=20, gap_ms=gap)])
                self.assertEqual(self.request(b"\x21\x01"), ([], [payload]))
                self.then_usable()



def frame_to(target, payload, source=p.ECU_ADDRESS):
    return p.frame(target, source, payload)


def bad_checksum(frame):
    return frame[:-1] + bytes([(frame[-1] + 1) & 0xFF])


class OtherTesterTest(FramingTest):
    """A whole frame of our ECU to another tester (F2; ours is F1) answers
    no request of ours: it is dropped whole and the answer to us after it
    is the result."""
    OURS = p.answer(b"\x61\x01\xA1\xA2\xA3\xA4")

    def test_a_frame_to_another_tester_is_dropped_and_ours_taken(self):
        self.answer_with(b"\x21\x01", [p.send(frame_to(0xF2, b"\x61\x01\xEE\x77"), after_ms=20),
                                       p.send(self.OURS, after_ms=30)])
        self.start_kline()
        for _ in range(2):
            self.assertEqual(self.request(b"\x21\x01"), ([], [self.OURS[3:-1]]))
            self.then_usable()

    def test_also_behind_a_response_pending(self):
        self.answer_with(b"\x21\x01", [p.send(p.answer(b"\x7F\x21\x78"), after_ms=20),
                                       p.send(frame_to(0xF2, b"\x61\x01\xEE\x77"), after_ms=30),
                                       p.send(self.OURS, after_ms=30)])
        self.start_kline()
        self.assertEqual(self.request(b"\x21\x01"), ([], [self.OURS[3:-1]]))
        self.then_usable()


def plain(payload):
    """A frame without address bytes, the length in the format byte."""
    head = bytes([len(payload)]) + payload
    return head + bytes([p.checksum(head)])


class AfterABrokenFrameTest(FramingTest):
    """What broke a request's answer (a stray byte, a cut frame, a bad
    checksum) leaves nothing behind: the next request's answer without
    address bytes after a frame between two other parties is taken."""
    OURS = plain(b"\x61\x02\xA1\xA2\xA3")
    THEIRS = p.frame(0xF3, 0x12, b"\x61\x02\xEE\x01\x02")

    def run_row(self, first, code):
        self.answer_with(b"\x21\x01", [p.send(first, after_ms=20)])
        self.answer_with(b"\x21\x02", [p.send(self.THEIRS, after_ms=20), p.send(self.OURS, after_ms=10)])
        self.start_kline()
        for _ in range(2):
            got = self.request(b"\x21\x01")
            self.assertEqual(got, ([code], []) if code else ([], [first[3:-1]]))
            self.assertEqual(self.request(b"\x21\x02"), ([], [self.OURS[1:-1]]))

    def test_after_a_stray_byte(self):
        self.run_row(b"\x27", 4201)

    def test_after_a_cut_frame(self):
        self.run_row(p.answer(b"\x61\x01\x01\x02\x03\x04")[:5], 4402)

    def test_after_a_bad_checksum(self):
        self.run_row(bad_checksum(p.answer(b"\x61\x01\x01\x02")), 4201)

    def test_after_a_good_answer(self):
        self.run_row(p.answer(b"\x61\x01\x01\x02"), 0)


class PauseByLineStampsTest(FramingTest):
    """A pause is measured between the bytes on the line: a stray byte and,
    more than P1max later, our answer without address bytes are two frames,
    though the device hands the stray byte over only P1max after it."""

    def test_an_answer_after_a_stray_byte_and_a_pause_is_taken(self):
        ours = plain(b"\x61\x02\xA1\xA2\xA3")
        rows = [(stray, pause, form) for stray in (b"\x27", b"\xB8") for pause in (22, 25, 30, 50)
                for form in ("without address bytes", "with address bytes")]
        self.start_kline()
        for stray, pause, form in rows:
            with self.subTest(stray=stray.hex(), pause_ms=pause, form=form):
                answer = ours if form == "without address bytes" else p.answer(b"\x61\x02\xA1\xA2\xA3")
                self.answer_with(b"\x21\x02", [p.send(stray, after_ms=20), p.send(answer, after_ms=pause)])
                self.assertEqual(self.request(b"\x21\x02"), ([], [b"\x61\x02\xA1\xA2\xA3"]))

    def test_an_answer_after_a_copy_of_itself_with_a_bad_checksum_is_taken_only_after_a_pause(self):
        # Nothing behind a frame that failed is a frame until the line has
        # been quiet for longer than P1max (20 ms).
        ours = plain(b"\x61\x02\xA1\xA2\xA3")
        self.start_kline()
        for gap, outcome in ((0, ([4201], [])), (1, ([4201], [])), (10, ([4201], [])), (25, ([], [ours[1:-1]]))):
            with self.subTest(gap_ms=gap):
                self.answer_with(b"\x21\x02", [p.send(bad_checksum(ours), after_ms=20), p.send(ours, after_ms=gap)])
                self.assertEqual(self.request(b"\x21\x02"), outcome)


class CutHeaderTest(FramingTest):
    """A frame to the tester that breaks off after 80 F1, then a frame to
    another tester whose data holds a whole frame to us: the request ends
    with the code of the cut frame, and nothing inside the other frame is
    taken."""
    INNER = p.answer(b"\x61\x01")
    BURST = p.frame(0xF2, p.ECU_ADDRESS, b"\x61\x01\xAA" + INNER + b"\xBB")

    def test_nothing_inside_the_next_frame_is_taken(self):
        rows = [("after a pause", 30, 4200), ("straight after it", 0, 4402)]
        self.start_kline()
        for name, pause, code in rows:
            with self.subTest(name):
                self.answer_with(b"\x21\x01", [p.send(b"\x80\xF1", after_ms=20), p.send(self.BURST, after_ms=pause)])
                self.assertEqual(self.request(b"\x21\x01"), ([code], []))
                self.then_usable()



class FormRows:
    """The answers of one header form to request 21 n, each as chunks of
    (pause before in ms, bytes): long ones with gaps, frames to other
    testers and from other sources, stray bytes before, cut and broken
    frames, pauses inside."""

    def __init__(self, form):
        self.form, self.cells = form, o.Cells(form)

    def answer(self, n, size=3):
        if self.form.obd:
            return self.form.answer(bytes([0x41, 0x0C, n, 0x20]))
        # Data bytes C0 on: the rest of a cut answer begins with no header
        # of a frame to the tester, and leaves nothing for the next request.
        return self.form.answer(bytes([0x61, n]) + bytes(0xC0 + i % 0x40 for i in range(size - 2)))

    def other(self, n, target=0xF2, source=p.ECU_ADDRESS):
        """A frame to another tester (one of an unknown header in the ISO
        9141-2 form)."""
        if self.form.obd:
            return o.with_checksum(b"\x81\x61" + bytes([n]))
        return p.frame(target, source, b"\x61" + bytes([n, 0xEE]))

    def rows(self):
        a, long_size = self.answer, (200 if self.form.length_byte else 60)
        split = lambda f, at, pause: [(20, f[:at]), (pause, f[at:])]
        return [
            ("a long answer", lambda n: [(20, a(n, long_size))]),
            ("a frame to another tester, then ours", lambda n: [(20, self.other(n)), (10, a(n))]),
            ("a frame to another tester, then ours straight after", lambda n: [(20, self.other(n) + a(n))]),
            ("a frame from another source to another tester, then ours",
             lambda n: [(20, self.other(n, 0xF3, 0x12)), (10, a(n))]),
            ("a stray byte, a pause, then ours", lambda n: [(20, self.cells.stray()), (25, a(n))]),
            ("a stray byte straight before ours", lambda n: [(20, self.cells.stray() + a(n))]),
            ("a long stray byte, a pause, then ours", lambda n: [(20, self.cells.long_stray()), (30, a(n))]),
            ("a cut answer", lambda n: [(20, self.cells.cut(n))]),
            ("ours after a cut answer", lambda n: [(20, a(n))]),
            ("a bad checksum, then ours straight after", lambda n: [(20, bad_checksum(a(n)) + a(n))]),
            ("a broken frame, a pause, then ours", lambda n: [(20, self.cells.broken(n)), (40, a(n))]),
            ("a whole frame holding ours", lambda n: [(20, self.cells.holding(n))]),
            ("ours with a pause inside within P1max", lambda n: split(a(n, 6), 4, 16)),
            ("ours with a pause inside beyond P1max", lambda n: split(a(n, 6), 4, 25)),
            ("ours after it", lambda n: [(20, a(n))]),
        ]


def datagrams(chunks):
    return [p.send(data, after_ms=pause) for pause, data in chunks]


class HeaderFormFramingTest(o.OutsideEcuTest):
    """Every header form on both device kinds, one session each, through
    the rows in turn: each request ends as the line oracle says."""
    DEVICES = [("marked echoes", None), ("unmarked echoes", {"kline_echo_unmarked": True})]

    def setUp(self):
        self.ended = True  # each test starts its own session

    def open_form(self, form, device, answers):
        """A session of the form's ECU (answering from `answers`) on the
        device, started at five baud with P2max 300 ms."""
        self.peer = p.Peer(answers)
        self.addCleanup(self.peer.close)
        scenario = k.scenario(self.peer.ecu(key_bytes=form.key_bytes))
        if device is not None:
            scenario["device"] = device
        self.s = k.Session(scenario, env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.ended = False
        init = dict(o.FIVE_BAUD_MODE_1)
        init.update(form.init)
        init[k.A163_P2MAX] = P2MAX_300MS
        self.start_kline(init)

    def run_form(self, form, device):
        oracle, rows = p.LineOracle(form), FormRows(form).rows()
        chunks = [make(n) for n, (_, make) in enumerate(rows, 1)]
        requests = [form.request(bytes([0x21, n])) for n in range(1, len(rows) + 1)]
        self.open_form(form, device, {q: datagrams(c) for q, c in zip(requests, chunks)})
        for n, ((condition, _), c) in enumerate(zip(rows, chunks), 1):
            with self.subTest(condition=condition):
                self.assertEqual(self.request(bytes([0x21, n])), oracle.outcome(c))


def _framing_test(form, device):
    return lambda self: self.run_form(form, device)


for _form in o.FORMS:
    for _name, _device in HeaderFormFramingTest.DEVICES:
        setattr(HeaderFormFramingTest, "test_" + (_form.name + " " + _name).replace(" ", "_").replace("-", "_"),
                _framing_test(_form, _device))


def broken_then_burst_rows(form):
    """(shape, the answer to 21 n as one burst, 1 ms between its bytes): a
    frame that fails at its header's length with, at once behind it, bytes
    that hold a whole frame to the tester; each followed by a row on a quiet
    line."""
    cells, answer = o.Cells(form), FormRows(form).answer
    inner = cells.inner
    if form.obd:
        short = lambda n: bytes([0x48, 0x6B, p.ECU_ADDRESS, 0x41, 0x0D])  # a frame of 7 bytes
        carrier = lambda n: cells.holding(n)
        cut = lambda n: b"\x48\x6B"
    else:
        # A header that claims a frame of one data byte.
        short = lambda n: b"\x81" if form.address or form.key_bytes == "57 8F" else (
            b"\x00\x01" if form.length_byte else b"\x01")
        # A frame to another tester whose data holds ours.
        carrier = lambda n: o.with_checksum(bytes([0x80 | (len(inner(n)) + 3), 0xF2, p.ECU_ADDRESS, 0x61, n])
                                            + inner(n) + b"\xAA")
        cut = lambda n: answer(n)[:2]
    length_byte_frame = lambda n: o.with_checksum(b"\x80\x05\x10\x0C" + b"\x55" * 4 + inner(n) + b"\x55" * 4)
    return [
        ("a short header, then a frame holding ours", lambda n: short(n) + carrier(n)),
        ("ours with a bad checksum, then ours", lambda n: bad_checksum(answer(n)) + answer(n)),
        ("a frame to the tester cut after its header's start, then a frame with a length byte holding ours",
         lambda n: cut(n) + length_byte_frame(n)),
        ("two bad checksums, then ours", lambda n: bad_checksum(answer(n)) * 2 + answer(n)),
    ]


class BrokenFrameThenBurstTest(HeaderFormFramingTest):
    """Every header form on both device kinds: after a frame that fails at
    its header's length, whatever comes at once behind it is no frame, so
    nothing in it is a result (the request ends with its error code) until
    the line has been quiet for longer than P1max; the next request on a
    quiet line gets its answer. The test of each form and device is the
    one it inherits, on these rows."""
    def run_form(self, form, device):
        oracle, rows = p.LineOracle(form), broken_then_burst_rows(form)
        plan = []  # (condition, request n, burst or None for a whole answer after a quiet line)
        for condition, make in rows:
            plan.append((condition, len(plan) + 1, make(len(plan) + 1)))
            plan.append(("after: " + condition, len(plan) + 1, None))
        answer = FormRows(form).answer
        self.open_form(form, device, {form.request(bytes([0x21, n])): [p.send(burst if burst else answer(n), after_ms=20)]
                                      for _, n, burst in plan})
        for condition, n, burst in plan:
            with self.subTest(condition=condition):
                got = self.request(bytes([0x21, n]))
                if burst is None:
                    self.assertEqual(got, ([], [form.data(answer(n))]))
                else:
                    self.assertEqual(got[1], [])
                    self.assertNotEqual(got[0], [])
                    self.assertEqual(got, oracle.outcome([(20, burst)]))


class HandOverLagTest(FramingTest):
    """A device that hands the ECU's bytes over late, in batches of up to
    5, 9 or 10 ms of line time, each with its line stamp: a frame whose
    bytes come 18 ms apart (P1max 20 ms) is whole, one with a pause of 25 ms
    inside is cut, as on a device that hands them over at once. (With 9 ms
    batches one byte is handed over at once and the next 8 ms late: 27 ms
    after it.)"""

    def setUp(self):
        self.ended = True  # each row starts its own session

    def test_frames_end_by_the_line_stamps(self):
        whole = p.answer(b"\x61\x01\xA1\xA2\xA3\xA4")
        for lag in (0, 5, 9, 10):
            with self.subTest(hand_over_ms=lag):
                self.peer = p.Peer(self.ANSWERS)
                self.s = p.session(self.peer, {"kline_hand_over_ms": lag} if lag else None)
                self.ended = False
                try:
                    self.start_kline()
                    for _ in range(2):
                        self.answer_with(b"\x21\x01", [p.send(whole, after_ms=20, gap_ms=18)])
                        self.assertEqual(self.request(b"\x21\x01"), ([], [whole[3:-1]]))
                        self.answer_with(b"\x21\x01", [p.send(whole[:5], after_ms=20, gap_ms=18),
                                                        p.send(whole[5:], after_ms=25, gap_ms=18)])
                        self.assertEqual(self.request(b"\x21\x01"), ([4402], []))
                        self.then_usable()
                finally:
                    self.end_server()
                    self.s.remove()


class P1maxExtremesTest(FramingTest):
    """K88's CP_P1Max set after the StartComm, at its extremes: the pause
    that ends a frame, the inter-byte time-out and every wait on the line
    are summed from it without wrapping. The ECU sends its bytes back to
    back (a pause of none is within every P1max): whole answers are
    results, a cut answer ends with 4402 once the line has been quiet for
    longer than P1max or, where that is longer than the ECU's session
    allows, within the session."""
    VALUES = [0, 1, 200, 1 << 24, 50000000, 0x7FFFFFFF, 0xFFFFFFFF]
    ANSWERS = {p.request(b"\x21\x02"): [p.send(p.answer(A2), after_ms=20, gap_ms=0)],
               p.request(b"\x21\x03"): [p.send(p.answer(A3), after_ms=20, gap_ms=0)],
               p.request(b"\x21\x04"): [p.send(p.answer(b"\x61\x04\x01\x02\x03")[:4], after_ms=20, gap_ms=0)]}

    def test_answers_at_every_p1max(self):
        self.start_kline()
        for value in self.VALUES:
            with self.subTest(p1max=hex(value)):
                self.assertEqual(self.s.set_altl(o.KLINE_LINK, {k.K88_P1MAX: value.to_bytes(4, "big")}), [])
                for q, a in ((b"\x21\x02", A2), (b"\x21\x03", A3)) * 2:
                    self.assertEqual(self.request(q), ([], [a]), q.hex())
                self.assertEqual(self.request(b"\x21\x04"), ([4402], []))
                self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))


class Iso9141PauseTest(o.OutsideEcuTest):
    """The ISO 9141-2 form (OBD variant, five-baud, key bytes 08 08, each
    ECU byte its own message): a pause inside the answer up to P1max keeps
    it whole; the inter-byte time is the character time plus P1max, counted
    between the bytes' stamps."""
    FORM = o.FORMS[-1]

    def setUp(self):
        self.ended = True

    def test_a_pause_within_p1max_keeps_the_answer_whole(self):
        form = self.FORM
        answer = form.answer(bytes.fromhex("410C1AF8"))
        self.peer = p.Peer({})
        self.addCleanup(self.peer.close)
        ecu = self.peer.ecu(key_bytes=form.key_bytes, address=0x33)
        self.s = k.Session(k.scenario(ecu), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.ended = False
        init = {k.K88_INIT: b"\x01", k.K88_5BAUD_ADDRESS_PHYS: b"\x33", k.K88_5BAUD_MODE: b"\x01",
                k.A163_P2MAX: P2MAX_300MS}
        init.update(form.init)
        self.start_kline(init)
        request = form.request(b"\x01\x0C")
        for pause in (19, 19, 19, 18, 15):
            with self.subTest(pause_ms=pause):
                self.peer.answers[request] = [p.send(answer[:4], after_ms=20), p.send(answer[4:], after_ms=pause)]
                self.assertEqual(self.request(b"\x01\x0C"), ([], [answer[3:-1]]))



TP_TIME, TP_HANDLING, TP_REQRSP, TP_MESSAGE, TP_LENGTH, REPEAT_COUNT = 52, 56, 57, 58, 70, 109
LONG_FRAME = p.answer(bytes([0x61, 0x0F]) + bytes(range(50)))  # 56 bytes


class AfterAFailedTesterPresentTest(o.LineTest):
    """The engine's tester present (3E 01 every 300 ms) that the ECU leaves
    unanswered ends with its link report 4202; the ECU then sends a frame of
    its own (56 bytes, 5 ms apart), and a request made while it is on the
    line goes out after it and is answered, on both device kinds; with the
    ECU answering 3E the same."""
    TP = p.request(b"\x3E\x01")

    def run_session(self, answer_tp):
        self.peer.answers[self.TP] = [p.send(p.answer(b"\x7E\x01"))] if answer_tp else []
        self.peer.answers[p.request(b"\x21\x01")] = [p.send(p.answer(o.A1))]
        tp = {TP_TIME: (3000).to_bytes(4, "big"), TP_HANDLING: b"\x01", TP_REQRSP: b"\x01",
              TP_MESSAGE: b"\x3E\x01".ljust(12, b"\0"), TP_LENGTH: b"\x02", REPEAT_COUNT: (0).to_bytes(4, "big"),
              k.A163_P2MAX: P2MAX_300MS}
        self.start_kline(tp)
        before = len(self.indications())
        if answer_tp:
            self.wait_for(lambda: [e for e in self.peer.seen() if e["event"] == "tester"
                                   and bytes.fromhex(e["data"]) == self.TP], "no tester present")
        else:
            got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.code == 4202, timeout=10,
                                           keep=lambda m: m.kind == zv.ACK)
            self.assertEqual((got[-1].link, got[-1].hcop), (o.KLINE_LINK, zv.HCOP_LINK))
        # Right after it the ECU's frame begins; the request is made once its
        # start of message is read and the inter-byte time-out after it has
        # passed, while its bytes are still on the line (0.3 s).
        self.peer.put(p.send(LONG_FRAME, gap_ms=5))
        self.wait_for_indications(before + 1)
        time.sleep(0.05)
        got = self.s.cop(o.KLINE_LINK, b"\x21\x01")
        self.assertEqual((k.error_codes(got), [m.data for m in k.results(got)]), ([], [o.A1]), got)
        self.assertNotIn(361, [m.code for m in got if m.kind == zv.ACK])
        self.assertEqual(self.request(b"\x21\x01"), ([], [o.A1]))

    def test_unanswered(self):
        self.run_session(False)

    def test_the_frame_begins_inside_the_unanswered_tester_presents_window(self):
        # 250 ms after the tester present (P2max 300 ms) the ECU's frame
        # begins; the request is made at the 4202, 50 ms into the frame.
        def on_event(event, answer=self.peer.on_event):
            if event["event"] == "tester" and bytes.fromhex(event["data"]) == self.TP and not self.timers:
                timer = threading.Timer(0.25, self.peer.put, (p.send(LONG_FRAME, gap_ms=5),))
                timer.start()
                self.addCleanup(timer.cancel)
                self.timers.append(timer)
            answer(event)
        self.timers = []
        self.peer.on_event = on_event
        self.peer.answers[p.request(b"\x21\x01")] = [p.send(p.answer(o.A1))]
        tp = {TP_TIME: (3000).to_bytes(4, "big"), TP_HANDLING: b"\x01", TP_REQRSP: b"\x01",
              TP_MESSAGE: b"\x3E\x01".ljust(12, b"\0"), TP_LENGTH: b"\x02", REPEAT_COUNT: (0).to_bytes(4, "big"),
              k.A163_P2MAX: P2MAX_300MS}
        self.start_kline(tp)
        self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.code == 4202, timeout=10,
                                 keep=lambda m: m.kind == zv.ACK)
        got = self.s.cop(o.KLINE_LINK, b"\x21\x01")
        self.assertEqual((k.error_codes(got), [m.data for m in k.results(got)]), ([], [o.A1]), got)
        self.assertNotIn(361, [m.code for m in got if m.kind == zv.ACK])
        self.assertEqual(self.request(b"\x21\x01"), ([], [o.A1]))

    def test_answered(self):
        self.run_session(True)


class AfterAFailedTesterPresentUnmarkedTest(AfterAFailedTesterPresentTest):
    DEVICE = {"kline_echo_unmarked": True}


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
