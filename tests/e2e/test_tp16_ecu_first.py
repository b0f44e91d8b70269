"""TP1.6 and KW1281 on TP1.6 end to end where the ECU acts while the tester
does: a keep-alive of the ECU's that falls behind a request, an answer in
frames that ask for no acknowledgement, the answer or block an ECU still
owes to a request the client has cancelled, and a block the layer refuses
and the ECU sends again. The simulator's switches and an
outside ECU on its bus endpoint (tp16_peer) make them happen; the checks
read the client's messages and the simulator's capture."""

import time
import unittest

import isotp_session as s
import serverharness as h
import tp16_pcap as cap
import tp16_peer as peer
import tp16_session as t
import zvclient as zv
from test_tp16 import ECU_TX, KW_TESTER_TX, TESTER_TX, Tp16Base

WAIT = 10.0  # seconds; only a failing test waits this long


def own_acks(got, hcop):
    return [m.code for m in got if m.kind == zv.ACK and m.hcop == hcop]


class KeepAliveCrossesTheRequest(Tp16Base):
    """The ECU's empty keep-alive frame 10 crosses a request: it comes
    after the request's last frame and before the answer, which the ECU
    sends once the tester has acknowledged the keep-alive, or right behind
    it (the simulated ECU's periodic keep-alive). The ECU numbers
    the answer from SN 0, as every message of its own after the tester's
    begins (the simulated ECU's periodic keep-alive, an outside ECU), or
    from SN 1 on (the simulated ECU's keep_alive_after_request_ms). The
    keep-alive is no answer and never costs the request: every request
    gets its own answer, and nothing is reported for the link."""

    ANSWERS = [
        (b"\x1A\x9B", bytes.fromhex("5A9B303347393036303136")),
        (b"\x21\x01", bytes([0x61, 0x01]) + bytes(range(60))),  # ten frames
        (b"\x1A\x9B", bytes.fromhex("5A9B303347393036303136")),
    ]
    NO_CHECKSUM = {"checksum": (t.A101 + 37, "B", 0)}
    LAST_FRAME_ACK = {"ack": (t.A101 + 40, "B", 0)}
    # Requests go out a keep-alive period after the one before, give or
    # take a sweep of a few milliseconds, so that some of them meet the
    # ECU's periodic keep-alive on the bus.
    SWEEP_MS = [k * 0.5 - 2.0 for k in range(25)]
    next_at = 0.0  # when the next paced request goes out

    def test_every_request_is_answered(self):
        cases = [
            # (name, how the session is opened, rounds of the three requests, pace in ms or None)
            ("periodic keep-alive every 70 ms", lambda: self.simulated(keep_alive_ms=70), 50, 70),
            ("periodic keep-alive every 30 ms", lambda: self.simulated(keep_alive_ms=30), 50, 30),
            ("the same without the checksum check",
             lambda: self.simulated(keep_alive_ms=30, params=self.NO_CHECKSUM), 50, 30),
            ("outside ECU: queued keep-alive, answer from SN 0", lambda: self.outside(), 1, None),
            ("the same without the checksum check", lambda: self.outside(params=self.NO_CHECKSUM), 1, None),
            ("the same, last frame acknowledged by the ECU",
             lambda: self.outside(params=self.LAST_FRAME_ACK), 1, None),
            ("keep-alive after each request, answer from SN 1",
             lambda: self.simulated(faults={"keep_alive_after_request_ms": 5}), 1, None),
            ("the same, last frame acknowledged by the ECU",
             lambda: self.simulated(faults={"keep_alive_after_request_ms": 5}, params=self.LAST_FRAME_ACK), 1, None),
        ]
        for name, open_session, rounds, pace in cases:
            with self.subTest(name):
                try:
                    open_session()
                    self.started()
                    self.requests(rounds, pace)
                    if pace is None:
                        self.keep_alives_acknowledged()
                finally:
                    self.doCleanups()

    def simulated(self, faults=None, params=None, **ecu):
        self.session(t.tp16_ecu(faults=faults or {}, **ecu), params=params)

    def outside(self, params=None):
        peer.open_session(self, dict(self.ANSWERS), params, keep_alive_first=True)

    def requests(self, rounds, pace):
        sent = 0
        for _ in range(rounds):
            for request, answer in self.ANSWERS:
                if pace is not None:
                    time.sleep(max(0.0, self.next_at - time.monotonic()))
                    self.next_at = time.monotonic() + (pace + self.SWEEP_MS[sent % len(self.SWEEP_MS)]) / 1000
                sent += 1
                got = t.request_all(self.s, self.LINK, request)
                hcop = self.s.hcop
                self.assertEqual(own_acks(got, hcop), [201, 0], (sent, got))
                self.assertEqual([m.data for m in s.results(got) if m.hcop == hcop], [answer], (sent, got))
                self.assertEqual([m.code for m in got if m.hcop == zv.HCOP_LINK], [], (sent, got))

    def keep_alives_acknowledged(self):
        """Each request was crossed by a keep-alive, which the tester
        acknowledged before the answer began."""
        frames = [f[1:] for f in self.wire()]
        alive = [k for k, f in enumerate(frames) if f == (ECU_TX, b"\x10")]
        self.assertEqual(len(alive), len(self.ANSWERS), frames)
        for k in alive:
            self.assertEqual(frames[k + 1], (TESTER_TX, b"\xB1"), frames[k - 2:k + 3])
            self.assertEqual(frames[k + 2][0], ECU_TX, frames[k - 2:k + 3])


class AnswerWithoutAcknowledgementRequest(Tp16Base):
    """The ECU's answer comes in frames that ask for no acknowledgement
    (its last frame has opcode 3): the tester hands the direction back at
    once (30) in case the ECU joins a further message to it. When none
    comes, the answer it has is the result: every request ends with its
    answer and its final acknowledgement, and the next one is answered."""

    def test_every_answer_is_delivered(self):
        cases = [
            # (name, the ECU asks for acknowledgements, transport overrides)
            ("no acknowledgement asked", False, {}),
            ("no acknowledgement asked, no concatenation", False, {"concat": (t.A101 + 31, "B", 0)}),
            ("acknowledgement asked (control)", True, {}),
        ]
        for name, asks_ack, params in cases:
            with self.subTest(name):
                try:
                    self.session(t.tp16_ecu(asks_ack=asks_ack), params=params)
                    self.started()
                    for request, answer in KeepAliveCrossesTheRequest.ANSWERS:
                        got = t.request_all(self.s, self.LINK, request, timeout=WAIT)
                        hcop = self.s.hcop
                        self.assertEqual(own_acks(got, hcop), [201, 0], got)
                        self.assertEqual([m.data for m in s.results(got) if m.hcop == hcop], [answer], got)
                    got = self.s.param(self.LINK, 4)
                    self.assertEqual([m.code for m in got if m.hcop == zv.HCOP_LINK], [], got)
                    answers = [m for m in cap.messages(self.wire(), ECU_TX) if len(m.data) > 3]
                    self.assertEqual(len(answers), 3, answers)
                    self.assertEqual({m.opcodes[-1] for m in answers}, {1 if asks_ack else 3}, answers)
                finally:
                    self.doCleanups()


class CancelWhileTheAnswerIsDue(Tp16Base):
    """The client's side of a cancel while the ECU still owes the answer."""

    STRIP = 0  # leading bytes of a result that `of` leaves out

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

    def send(self, data, **kw):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(self.LINK, hcop, data=data, expected=t.any_response(), **kw))
        return hcop

    def of(self, hcop):
        return [m.code if m.kind == zv.ACK else m.data[self.STRIP:] for m in self.messages if m.hcop == hcop]

    def cancel(self, hcop):
        self.s.client.send(zv.control(self.LINK, 0x81, hcop))
        answer = []
        self.read(lambda: answer, keep=answer)
        self.assertEqual(answer[0].value, 0)
        self.cancelled_at = len(self.messages)


class OwedAnswerAfterACancel(CancelWhileTheAnswerIsDue):
    """KWP2000 on TP1.6: the ECU answers a request late, or first with a
    response pending and the answer later. The client cancels that request
    while its answer is due and sends the next: the layer takes the owed
    answer in, acknowledges and drops it, and the next request goes out
    after it and gets its own answer."""

    LATE = bytes([0x61, 0xF3]) + bytes(range(0x16, 0x26))  # three frames
    NEXT = bytes([0x61, 0x03]) + bytes(range(0x16, 0x52))   # ten frames
    P2STAR = {"p2star": (8, "I", 20000)}                    # 2 s

    def test_the_next_request_gets_its_own_answer(self):
        cases = [
            # (name, the late request, its answers, the tester frames written before the cancel)
            ("a late answer", b"\x21\xF3", [{"data": self.LATE.hex(" "), "delay_ms": 500}], 1),
            ("after a response pending", b"\x21\xF2",
             ["7F 21 78", {"data": self.LATE.hex(" "), "delay_ms": 500}], 2),
        ]
        for name, late, answers, written in cases:
            with self.subTest(name):
                try:
                    services = [{"request": late.hex(" "), "answers": answers},
                                {"request": "21 03", "answers": [self.NEXT.hex(" ")]}]
                    self.session(t.tp16_ecu(services=services), params=self.P2STAR)
                    self.started()
                    self.messages = []
                    hcop = self.send(late)
                    # The request, and with a response pending the tester's
                    # acknowledgement of it, are out.
                    self.read(lambda: len(self.written_since(late)) >= written)
                    self.cancel(hcop)
                    for _ in range(2):
                        nxt = self.send(b"\x21\x03")
                        self.read(lambda: 0 in self.of(nxt))
                        self.assertEqual(self.of(nxt), [201, self.NEXT, 0], self.messages)
                    got = self.messages + self.s.param(self.LINK, 4)
                    self.assertEqual([m.code for m in got if m.hcop == zv.HCOP_LINK], [], got)
                    self.assertEqual([m for m in self.messages[self.cancelled_at:] if m.hcop == hcop], [])
                    self.next_request_after_the_owed_answer()
                finally:
                    self.doCleanups()

    def written_since(self, late):
        """The tester's frames from the request `late` on."""
        frames = [d for i, d in self.s.written_frames() if i == TESTER_TX]
        starts = [k for k, d in enumerate(frames) if len(d) >= 6 and d[4:6] == late]
        return frames[starts[0]:] if starts else []

    def next_request_after_the_owed_answer(self):
        frames = self.wire()
        owed = [k for k, (_, i, d) in enumerate(frames) if i == ECU_TX and len(d) >= 6 and d[4:6] == b"\x61\xF3"]
        self.assertEqual(len(owed), 1, frames)
        end = next(k for k in range(owed[0], len(frames))
                   if frames[k][1] == ECU_TX and cap.kind(frames[k][2]) == "data" and frames[k][2][0] & 0x10)
        first_next = next(k for k, (_, i, d) in enumerate(frames)
                          if i == TESTER_TX and len(d) >= 6 and d[4:6] == b"\x21\x03")
        self.assertGreater(first_next, end, frames)
        answers = [m for m in cap.messages(frames, ECU_TX) if cap.kwp_body(m.data)[:2] == b"\x61\x03"]
        self.assertEqual(len(answers), 2, answers)


class AnswerToASendOnlyRequest(Tp16Base):
    """KWP2000 on TP1.6: the ECU answers `3E 02` although no answer is asked
    for (numReceiveCycles 0). The ComPrimitive ends when its request is out;
    the ECU's answer is acknowledged, once, and dropped, and the next
    request goes out after it and gets its own answer."""

    def test_the_answer_is_acknowledged_and_dropped(self):
        services = [{"request": "3E 02", "answers": ["7E 02"]},
                    {"request": "1A 9B", "answers": ["5A 9B 30 33"]}]
        self.session(t.tp16_ecu(services=services))
        self.started()
        got = t.request(self.s, self.LINK, b"\x3E\x02", num_recv=0, timeout=WAIT)
        self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 0], got)
        self.assertEqual(s.results(got), [], got)
        self.assertEqual([m.data for m in s.results(t.request(self.s, self.LINK, b"\x1A\x9B"))],
                         [bytes.fromhex("5A9B3033")])
        frames = self.wire()
        answer = [k for k, (_, i, d) in enumerate(frames) if i == ECU_TX and len(d) >= 6 and d[4:6] == b"\x7E\x02"]
        self.assertEqual(len(answer), 1, frames)
        after = frames[answer[0] + 1:]
        self.assertEqual(cap.kind(next(d for _, i, d in after if i == TESTER_TX)), "ack", frames)

    def test_a_late_answer_that_crosses_the_next_request(self):
        """The ECU (finishing what it owes) answers a send-only `3E 80` 95 to
        105 ms late, about when the read right behind it goes out. It keeps
        TP1.6's numbering as a real ECU does (a frame the tester has
        acknowledged is not sent again), so the read gets its answer and the
        connection holds."""
        for late_ms in range(90, 111):
            with self.subTest(late_ms=late_ms):
                services = [{"request": "3E 80", "answers": [{"data": "7E 80", "delay_ms": late_ms}]},
                            {"request": "1A 9B", "answers": ["5A 9B 30 33"]}]
                self.session(t.tp16_ecu(services=services, finish_answers=True),
                             params={"p2max": (0, "I", 1000)})  # P2max 100 ms
                self.started()
                got = t.request(self.s, self.LINK, b"\x3E\x80", num_recv=0, timeout=WAIT)
                self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 0], got)
                named = [zv.expected_response(0, 1, [(0xFF, 0x5A), (0xFF, 0x9B)])]  # the late answer is none
                for _ in range(2):
                    hcop = self.s.next_hcop()
                    self.s.client.send(zv.comprimitive(self.LINK, hcop, data=b"\x1A\x9B", expected=named))
                    got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                                   timeout=WAIT, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
                    self.assertEqual([m.data for m in s.results(got)], [bytes.fromhex("5A9B3033")], got)
                    self.assertEqual([m.code for m in got if m.kind == zv.ACK and m.code not in (201, 0)], [], got)
                self.doCleanups()


class OwedBlockAfterACancel(CancelWhileTheAnswerIsDue):
    """The ECU answers one request late. The client cancels that request
    while its answer block is due and sends the next: the layer takes the
    owed block first (KW1281 is half duplex), drops it, and the next
    request goes out with the block counter after it and is answered."""

    LINK = t.KW_LINK
    STRIP = 2  # block length and counter
    LATE_MS = 1500  # the cancel comes well before; the answer wait is 2 s

    def open(self, late_at, late_ms=None, params=None):
        services = [
            {"request": "29 03", "answers": ["E7 03 03"]},
            {"request": "29 02", "answers": ["E7 02 C8"]},
        ]
        faults = {"late_answer": late_at, "late_answer_ms": late_ms or self.LATE_MS}
        self.session(t.kw_ecu(services=services, faults=faults), params=params, urid=t.kw_urid())
        self.started()
        self.messages = []

    def requests_written(self, title):
        return [d for i, d in self.s.written_frames()
                if i == KW_TESTER_TX and len(d) >= 5 and d[0] >> 4 in (1, 3) and d[3:5] == title]

    def cancel_while_the_answer_is_due(self, hcop, sent):
        """Cancels `hcop` once its request's block (the `sent`-th 29 03) is
        out, with the ECU's answer still due."""
        self.read(lambda: len(self.requests_written(b"\x29\x03")) >= sent)
        self.cancel(hcop)

    def next_requests_are_answered(self, cancelled, link_reports=()):
        """`link_reports`: the link's reports the test allows."""
        for _ in range(2):
            hcop = self.send(b"\x29\x02")
            self.read(lambda: 0 in self.of(hcop))
            self.assertEqual(self.of(hcop), [201, bytes.fromhex("E702C803"), 0], self.messages)
        got = self.messages + self.s.param(self.LINK, 4)
        self.assertEqual([m.code for m in got if m.hcop == zv.HCOP_LINK and m.code not in link_reports], [], got)
        self.assertEqual([m for m in self.messages[self.cancelled_at:] if m.hcop == cancelled], [])
        frames = self.wire()
        blocks = [m.data for i in (KW_TESTER_TX, ECU_TX) for m in cap.messages(frames, i) if len(m.data) >= 4]
        self.assertEqual([b for b in blocks if b[2] == 0x0A], [], blocks)  # no NoAck either way
        # One block per counter: the late answer has its own, the next
        # request the one after it.
        counters = sorted(b[1] for b in blocks)
        self.assertEqual(counters, list(range(counters[0], counters[0] + len(counters))), blocks)

    def test_an_ordinary_request(self):
        self.open(late_at=1)
        hcop = self.send(b"\x29\x03")
        self.cancel_while_the_answer_is_due(hcop, 1)
        self.next_requests_are_answered(hcop)

    # The engine's own tester present (an acknowledge block every 2 s) with
    # P2max 3 s; the owed block comes 2.5 s after its request, when the
    # keep-alive is due: it waits for the block like any request.
    TESTER_PRESENT = {"handling": (28, "B", 1), "msg": (29, "I", 0x03000903), "len": (41, "B", 4),
                      "time": (45, "I", 20000), "p2max": (1, "I", 30000)}

    def test_the_tester_present_waits_for_the_owed_block(self):
        """370 is the keep-alive's own report where its acknowledge block
        is not confirmed within P2max (so even on an idle link of this
        ECU): not what is judged here; 361 (the connection lost) is."""
        self.open(late_at=1, late_ms=2500, params=self.TESTER_PRESENT)
        hcop = self.send(b"\x29\x03")
        self.cancel_while_the_answer_is_due(hcop, 1)
        self.next_requests_are_answered(hcop, link_reports=(370,))
        frames = self.wire()
        owed = next(i for i, f in enumerate(frames) if f[1] == ECU_TX and bytes.fromhex("E70303") in f[2])
        cancelled = max(i for i, f in enumerate(frames[:owed]) if f[1] == KW_TESTER_TX and b"\x29\x03" in f[2])
        keep_alives = [f for f in frames[cancelled:owed] if f[1] == KW_TESTER_TX and b"\x09\x03" in f[2]]
        self.assertEqual(keep_alives, [], frames[cancelled:owed + 1])

    def test_the_next_request_goes_right_after_the_owed_block(self):
        """The layer reports its block out: the engine's window runs from
        there, and the owed block ends it; the next request does not wait
        for the rest of P2max (2 s from the cancel, 0.5 s after the block)."""
        self.open(late_at=1)
        hcop = self.send(b"\x29\x03")
        self.cancel_while_the_answer_is_due(hcop, 1)
        self.next_requests_are_answered(hcop)
        frames = self.wire()
        owed_end = max(f[0] for f in frames if f[1] == ECU_TX and bytes.fromhex("E70303") in f[2])
        next_out = min(f[0] for f in frames if f[1] == KW_TESTER_TX and b"\x29\x02" in f[2] and f[0] > owed_end)
        self.assertLess(next_out - owed_end, 0.3, frames)

    def test_a_cyclic_request_in_its_third_cycle(self):
        self.open(late_at=3)
        hcop = self.send(b"\x29\x03", num_send=-1, period=1000)
        self.cancel_while_the_answer_is_due(hcop, 3)
        self.assertEqual(self.of(hcop)[:6], [201, bytes.fromhex("E7030303"), 202] * 2, self.messages)
        self.next_requests_are_answered(hcop)



class RefusedBlockIsNoPartOfTheAnswer(Tp16Base):
    """KW1281 on TP1.6: one block of a three-block answer, each block in two
    TP1.6 frames, carries a wrong block counter. The layer refuses it with
    a NoAck and the ECU sends it again: the joined answer holds every block
    once, as the ECU sent it whole, and nothing of the refused one."""

    LINK = t.KW_LINK
    BLOCKS = ["E7 01 42 2F 3C 49 56 63", "E7 02 42 36 43 50 5D 6A", "E7 03 42 3D 4A 57 64 71"]

    def test_the_answer_holds_each_block_once(self):
        cases = [
            # (name, the ECU's answer block with the wrong counter, counted from its first block)
            ("the first block of the answer", 2),
            ("the second block, after one taken", 3),
        ]
        for name, wrong in cases:
            with self.subTest(name):
                try:
                    services = [{"request": "29 03", "answers": self.BLOCKS}]
                    self.session(t.kw_ecu(services=services, faults={"wrong_block_counter": wrong}), urid=t.kw_urid())
                    self.started()
                    got = t.request(self.s, self.LINK, b"\x29\x03")
                    self.assertEqual(s.error_codes(got), [], got)
                    results = s.results(got)
                    self.assertEqual(len(results), 1, got)
                    self.assertEqual(self.blocks_of(results[0].data), [bytes.fromhex(b) for b in self.BLOCKS], got)
                    noack = [m.data for m in cap.messages(self.wire(), KW_TESTER_TX) if m.data[2:3] == b"\x0A"]
                    self.assertEqual(len(noack), 1, noack)
                finally:
                    self.doCleanups()

    def blocks_of(self, answer):
        """Title and data of each block of a joined answer: length byte,
        counter, title, data, end byte 03."""
        out = []
        at = 0
        while at < len(answer):
            block = answer[at:at + answer[at] + 1]
            self.assertEqual(block[-1:], b"\x03", answer.hex(" "))
            out.append(block[2:-1])
            at += answer[at] + 1
        return out

if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
