"""The wait for an answer an ended ComPrimitive still owes, on KWP2000 on
K-line (link 320), end to end on linkserv_j2534 (the K-line endpoint is
there) with an ECU outside the simulator (kline_peer.py) that finishes what
it owes:

- under a P2max of FFFFFFFF ("no limit") the next request after a
  send-only request or a cancel goes out (within the link's tester present
  period, so the ECU keeps its session) and is answered;
- a request that ends early with an error inside its answer window (a
  stray byte the line cannot place, a frame from another ECU) owes its
  answer like a cancelled one, in every header form: that answer never
  becomes the next request's result."""

import unittest

import kline_peer as p
import kline_session as k
import serverharness as h
import test_kline_outside_ecu as o
import zvclient as zv

KLINE = 320
WAIT = 10.0
P2MAX_300MS = (3000).to_bytes(4, "big")
NO_LIMIT = (0xFFFFFFFF).to_bytes(4, "big")


class KlineOwed(unittest.TestCase):
    def open(self, answers, key_bytes="EF 8F", init=None, p2max=P2MAX_300MS, five_baud=False, set_before_start=False):
        self.peer = p.Peer(answers)
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu(key_bytes=key_bytes)), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.addCleanup(self.end)
        self.assertEqual(self.s.open_link(KLINE).code, 0)
        changes = {k.A163_P2MAX: P2MAX_300MS}
        if five_baud:
            changes.update(o.FIVE_BAUD_MODE_1)
        changes.update(init or {})
        if set_before_start:
            changes[k.A163_P2MAX] = p2max
        self.assertEqual(self.s.set_altl(KLINE, changes), [])
        got = self.s.cop(KLINE, b"\x81", cop_type=k.STARTCOMM, timeout=WAIT)
        self.assertEqual(k.error_codes(got), [], got)
        if p2max != P2MAX_300MS and not set_before_start:
            self.assertEqual(self.s.set_altl(KLINE, {k.A163_P2MAX: p2max}), [])

    def end(self):
        code = self.s.close()
        self.peer.close()
        self.assertEqual(code, 0, self.s.server.stderr)

    def request(self, data, **kw):
        got = self.s.cop(KLINE, data, timeout=WAIT, **kw)
        return k.error_codes(got), [bytes(m.data) for m in k.results(got)]


class NoLimitTest(KlineOwed):
    """P2max FFFFFFFF, fast init."""

    NEXT, NEXT_ANSWER = b"\x21\x01", b"\x61\x01\x11"

    def run_row(self, first_ends, set_before_start=False):
        self.open({p.request(self.NEXT): [p.send(p.answer(self.NEXT_ANSWER))]}, p2max=NO_LIMIT,
                  set_before_start=set_before_start)
        first = self.s.next_hcop()
        if first_ends == "answered":
            # The value set before the StartComm: the link's very first
            # requests run with it.
            self.assertEqual(self.request(self.NEXT), ([], [self.NEXT_ANSWER]))
        elif first_ends == "send-only":
            self.s.client.send(zv.comprimitive(KLINE, first, data=b"\x3E\x02", num_recv=0))
            self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 0, timeout=WAIT)
        else:
            self.s.client.send(zv.comprimitive(KLINE, first, data=b"\x21\x05", expected=[zv.expected_response(0, 1)]))
            self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 201, timeout=WAIT)
            self.s.client.send(zv.control(KLINE, 0x81, first))
            self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=WAIT)
        self.assertEqual(self.request(self.NEXT), ([], [self.NEXT_ANSWER]))

    def test_after_a_send_only_request(self):
        self.run_row("send-only")

    def test_after_a_cancel(self):
        self.run_row("cancelled")

    def test_after_a_close_and_reopen(self):
        # The cancelled request's answer never comes: the link closed and
        # opened again takes a StartComm and a request at once.
        self.open({p.request(self.NEXT): [p.send(p.answer(self.NEXT_ANSWER))]}, p2max=NO_LIMIT)
        first = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(KLINE, first, data=b"\x21\x05", expected=[zv.expected_response(0, 1)]))
        self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == first and m.code == 201, timeout=WAIT)
        self.assertEqual(self.s.close_link(KLINE).code, 0)
        self.assertEqual(self.s.open_link(KLINE).code, 0)
        self.assertEqual(self.s.set_altl(KLINE, {k.A163_P2MAX: NO_LIMIT}), [])
        got = self.s.cop(KLINE, b"\x81", cop_type=k.STARTCOMM, timeout=WAIT)
        self.assertEqual(k.error_codes(got), [], got)
        self.assertEqual(self.request(self.NEXT), ([], [self.NEXT_ANSWER]))

    def test_set_before_the_start_of_communication(self):
        for first_ends in ("answered", "send-only", "cancelled"):
            with self.subTest(first=first_ends):
                self.run_row(first_ends, set_before_start=True)
                self.doCleanups()


# The forms: without address bytes (D5 8F, 57 8F) and with them (EF 8F).
FORMS = [f for f in o.FORMS if f.key_bytes in ("D5 8F", "57 8F", "EF 8F")]
OTHER_ECU = 0x11


class EndedEarlyTest(KlineOwed):
    """21 01 ends early with an error (or, where the line is plain, with its
    answer); its answer, 150 ms after the request and inside P2max 300 ms,
    is never 21 02's result."""

    def run_form(self, form, before_answer):
        first, second = bytes([0x61, 0x01, 0xA1]), bytes([0x61, 0x02, 0xB2])
        self.open({form.request(b"\x21\x01"): [p.send(before_answer(form), after_ms=20),
                                              p.send(form.answer(first), after_ms=130)],
                   form.request(b"\x21\x02"): [p.send(form.answer(second))]},
                  key_bytes=form.key_bytes, init=form.init, five_baud=True)
        codes, data = self.request(b"\x21\x01")
        self.assertTrue(data == [first] or (codes and not data), (codes, data))
        self.assertEqual(self.request(b"\x21\x02"), ([], [second]))

    def test_a_stray_byte_before_the_answer(self):
        for form in FORMS:
            with self.subTest(form=form.name):
                self.run_form(form, lambda f: b"\x27")
                self.doCleanups()

    def test_a_frame_of_another_ecu_before_the_answer(self):
        other = lambda f: o.with_checksum(bytes([0x83, p.TESTER, OTHER_ECU, 0x61, 0x01, 0xEE]))
        self.run_form(o.ADDRESSED, other)


class NoLimitEndedEarlyTest(EndedEarlyTest):
    """The same under P2max FFFFFFFF: the wait after the request that ended
    early lasts until its answer is in, and that answer is never the next
    request's result."""

    def open(self, answers, **kw):
        kw["p2max"] = NO_LIMIT
        super().open(answers, **kw)


class NoLimitConcatenationTest(KlineOwed):
    """Concatenation (CP_EnableConcatenation 1) under P2max FFFFFFFF: a
    collection whose frames have come ends, the StartComm's and a
    request's; a StartComm that nobody answers ends too."""

    FRAMES = [p.answer(b"\x61\x01\x11"), p.answer(b"\x61\x22\x33")]

    def test_the_start_and_a_request_end_with_their_frames(self):
        self.open({p.request(b"\x21\x01"): [p.send(f, after_ms=20) for f in self.FRAMES]},
                  init={k.K88_CONCATENATION: b"\x01"}, p2max=NO_LIMIT, set_before_start=True)
        for _ in range(2):
            self.assertEqual(self.request(b"\x21\x01"), ([], [b"\x61\x01\x11\x22\x33"]))

    def test_a_start_of_communication_nobody_answers_ends(self):
        self.peer = p.Peer({})
        self.peer.answers.clear()
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu()), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.addCleanup(self.end)
        self.assertEqual(self.s.open_link(KLINE).code, 0)
        for concatenation in (b"\x00", b"\x01"):
            with self.subTest(concatenation=concatenation[0]):
                self.assertEqual(self.s.set_altl(KLINE, {k.A163_P2MAX: NO_LIMIT, k.K88_CONCATENATION: concatenation}), [])
                got = self.s.cop(KLINE, b"\x81", cop_type=k.STARTCOMM, timeout=WAIT)
                self.assertEqual(k.results(got), [], got)
                self.assertNotEqual(k.error_codes(got), [], got)


KW1281 = 386
ANSWER_29_01 = "E7 01 C8 2E 05 FA 9C 0A 20 00 25 00 00"


class NoLimitKw1281Test(unittest.TestCase):
    """KW1281 on K-line under P2max FFFFFFFF with an ECU that leaves 2A 01
    unanswered: a cancel, or a close of the link and its reopening, frees
    the link, and a request, a StopComm and a StartComm after it each go
    out (201) and end."""

    def open(self, answer_2a_01_ms=None):
        # The simulated ECU counts its requests from each initialisation, so
        # where the link starts again before 29 01 it answers 2A 01 only
        # after a minute, long after the test.
        services = [{"request": "29 01", "answers": [ANSWER_29_01]}]
        if answer_2a_01_ms is None:
            ecu = k.kw1281_ecu(identification=["F6 30 33 38"], faults={"no_answer": 1}, services=services)
        else:
            services.append({"request": "2A 01", "answers": [{"data": "E7 01 02", "delay_ms": answer_2a_01_ms}]})
            ecu = k.kw1281_ecu(identification=["F6 30 33 38"], services=services)
        self.s = k.Session(k.scenario(ecu))
        self.addCleanup(self.s.remove)
        self.addCleanup(lambda: self.assertEqual(self.s.close(), 0, self.s.server.stderr))
        self.no_limit()

    def no_limit(self):
        self.assertEqual(self.s.open_link(KW1281).code, 0)
        self.assertEqual(self.s.write_altl(KW1281, k.w102({k.W_P2MAX: NO_LIMIT, k.W_P1MAX: (4000).to_bytes(4, "big")})), [])

    def ends(self, data, cop_type=k.SENDRECV, **kw):
        got = self.s.cop(KW1281, data, cop_type=cop_type, timeout=WAIT, **kw)
        self.assertIn(201, [m.code for m in got if m.kind == zv.ACK], got)
        return got

    def cancel(self, hcop):
        self.s.client.send(zv.control(KW1281, 0x81, hcop))
        self.assertEqual(self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=WAIT)[-1].value, 0)

    def close_and_reopen(self, hcop):
        self.assertEqual(self.s.close_link(KW1281).code, 0)
        self.no_limit()
        self.assertEqual(k.error_codes(self.ends(b"", k.STARTCOMM)), [])

    def test_the_waiting_request_ended(self):
        for how in (self.cancel, self.close_and_reopen):
            with self.subTest(ended_by=how.__name__):
                self.open(answer_2a_01_ms=None if how == self.cancel else 60000)
                self.assertEqual(k.error_codes(self.ends(b"", k.STARTCOMM)), [])
                hcop = self.s.next_hcop()
                self.s.client.send(zv.comprimitive(KW1281, hcop, data=b"\x2A\x01", expected=[zv.expected_response(0, 1)]))
                self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 201, timeout=WAIT)
                how(hcop)
                got = self.ends(b"\x29\x01")
                self.assertEqual([bytes(m.data) for m in k.results(got)], [bytes.fromhex(ANSWER_29_01)], got)
                self.assertEqual(k.error_codes(self.ends(b"\x06", k.STOPCOMM, num_recv=0)), [])
                self.assertEqual(k.error_codes(self.ends(b"", k.STARTCOMM)), [])
                self.doCleanups()


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
