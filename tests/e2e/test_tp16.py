"""TP1.6 and KW1281 on TP1.6 end to end: the Python client drives the real
server of this run (linkserv_j2534 on the simulated J2534 device, or
linkserv_vector on the simulated XL library) and its TP1.6 ECUs. Checks
results and acknowledgement codes, and independently decodes the
simulator's capture (tp16_pcap)."""

import os
import time
import unittest

import isotp_session as s
import serverharness as h
import tp16_pcap as cap
import tp16_session as t
import zvclient as zv

TESTER_TX = 0x301   # class 1, destination 1
ECU_TX = 0x340      # base 0x300 + the ECU's byte 0x40
CONNECT_RESULT = bytes.fromhex("55016B8FFE02")

SOURCE = os.environ.get("ZV_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HAS_TESTER_PRESENT = os.path.exists(os.path.join(SOURCE, "protocol_server", "engine", "tester_present_ops.h"))


def codes(messages):
    return s.error_codes(messages)


class Tp16Base(unittest.TestCase):
    LINK = t.TP16_LINK

    def session(self, ecu, params=None, urid=None):
        self.s = s.Session(t.scenario(ecu), pcap=True)
        self.addCleanup(self.finish)
        self.assertEqual(self.s.open_link(self.LINK).code, 0)
        if urid is not None:
            self.assertEqual(self.s.set_urids(self.LINK, [urid]), [])
        if self.LINK == t.TP16_LINK:
            self.assertEqual(t.tp16_params(self.s, **(params or {})), [])
        else:
            self.assertEqual(t.kw_params(self.s, **(params or {})), [])
        return self.s

    def finish(self):
        self.close()
        self.s.remove()

    def close(self):
        if getattr(self.s, "closed", False):
            return
        self.s.closed = True
        code = self.s.close()
        self.assertEqual(code, 0, self.s.server.stderr)

    def started(self):
        got = t.start(self.s, self.LINK)
        self.assertEqual(codes(got), [], got)
        res = s.results(got)
        self.assertTrue(res, got)
        return res

    def one_result(self, data, **kw):
        got = t.request(self.s, self.LINK, data, **kw)
        self.assertEqual(codes(got), [], got)
        res = s.results(got)
        self.assertEqual(len(res), 1, got)
        return res[0].data

    def second_startcomm_keeps_the_connection(self, request, answer, at=0):
        """A StartComm on the open connection: 201 and the final 0 at once, no
        result, no second set-up, and the next request is answered."""
        self.started()
        got = t.start(self.s, self.LINK, timeout=5)
        self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 0], got)
        self.assertEqual(s.results(got), [])
        self.assertEqual(self.one_result(request)[at:at + len(answer)], answer)
        setups = [f for f in self.wire() if f[1] == 0x2D0]
        self.assertEqual(len(setups), 1, setups)

    def wire(self):
        """The capture, complete once the server and its device are closed."""
        self.close()
        return cap.read_frames(self.s.pcap_path)


class Tp16Session(Tp16Base):
    def test_setup_request_answers_and_clear_down(self):
        self.session(t.tp16_ecu())
        self.assertEqual(self.started()[0].data, CONNECT_RESULT)
        self.assertEqual(self.one_result(b"\x1A\x9B"), bytes.fromhex("5A9B303347393036303136"))
        long_answer = self.one_result(b"\x21\x01")
        self.assertEqual(long_answer, bytes([0x61, 0x01]) + bytes(range(60)))
        got = t.stop(self.s, self.LINK)
        self.assertEqual(codes(got), [], got)

        frames = self.wire()
        first = [(i, d) for _, i, d in frames[:4]]
        self.assertEqual(first[0], (0x2D0, bytes.fromhex("01C001")))
        self.assertEqual(first[1], (0x2E1, bytes.fromhex("00D040")))
        self.assertEqual(first[2][0], TESTER_TX)
        self.assertEqual(cap.kind(first[2][1]), "parameters")
        self.assertEqual(first[3], (ECU_TX, bytes.fromhex("A10F8AFF05FF")))
        sent = cap.messages(frames, TESTER_TX)
        bodies = [cap.kwp_body(m.data) for m in sent if len(m.data) > 2]
        self.assertIn(bytes.fromhex("1A9B"), bodies)
        for m in cap.messages(frames, ECU_TX) + sent:
            if len(m.data) > 3:  # the messages, not the frames of the initialisation
                self.assertTrue(cap.kwp_checksum_ok(m.data), m.data.hex())
                self.assertEqual(m.sequence, list(range(len(m.sequence))))
        answer = [m for m in cap.messages(frames, ECU_TX) if cap.kwp_body(m.data)[:2] == b"\x61\x01"][0]
        self.assertEqual(len(answer.sequence), 10)  # 66 bytes in frames of 7
        self.assertEqual(answer.opcodes[-1], 1)
        self.assertEqual(frames[-1][1:], (TESTER_TX, b"\xA8"))

    def test_request_of_64_bytes_uses_the_length_byte_and_block_acknowledgements(self):
        ecu = t.tp16_ecu(services=[{"request": "2E", "prefix": True, "answers": ["6E F1 90"]}], block_size=4)
        self.session(ecu)
        self.started()
        request = b"\x2E\xF1\x90" + bytes(range(61))
        self.assertEqual(self.one_result(request), bytes.fromhex("6EF190"))
        sent = [m for m in cap.messages(self.wire(), TESTER_TX) if len(m.data) > 60][0]
        self.assertEqual(sent.data[:4], bytes([0x80, 0x10, 0xF1, 64]))
        self.assertTrue(cap.kwp_checksum_ok(sent.data))
        # Block size 4 from the ECU: an acknowledgement is asked every 4th frame.
        self.assertEqual(sent.opcodes[:4], [2, 2, 2, 0])
        self.assertEqual(sent.opcodes[-1], 3)

    def test_response_pending_then_the_answer(self):
        self.session(t.tp16_ecu())
        self.started()
        self.assertEqual(self.one_result(b"\x21\x02", timeout=10), bytes.fromhex("6102AA"))

    def test_the_ecus_keep_alive_is_acknowledged_while_idle(self):
        self.session(t.tp16_ecu(keep_alive_ms=60))
        self.started()
        time.sleep(0.5)
        self.assertEqual(self.one_result(b"\x1A\x9B")[:2], b"\x5A\x9B")
        frames = self.wire()
        answered = [k for k in range(len(frames) - 1)
                    if frames[k][1:] == (ECU_TX, b"\x10") and frames[k + 1][1:] == (TESTER_TX, b"\xB1")]
        self.assertGreaterEqual(len(answered), 3)

    @unittest.skipUnless(HAS_TESTER_PRESENT, "the tester-present senders are not in this tree")
    def test_tester_present_keeps_the_idle_connection(self):
        params = {"handling": (56, "B", 1), "time": (52, "I", 1000)}
        self.session(t.tp16_ecu(), params=params)
        self.started()
        time.sleep(0.6)
        bodies = [cap.kwp_body(m.data) for m in cap.messages(self.wire(), TESTER_TX) if len(m.data) > 2]
        self.assertGreaterEqual(bodies.count(b"\x3E"), 3)

    def test_second_startcomm_ends_at_once_and_keeps_the_connection(self):
        self.session(t.tp16_ecu())
        self.second_startcomm_keeps_the_connection(b"\x1A\x9B", b"\x5A\x9B")

    def test_disconnect_by_the_ecu_while_a_request_runs(self):
        self.session(t.tp16_ecu(faults={"disconnect_at_request": 2}))
        self.started()
        self.one_result(b"\x1A\x9B")
        got = t.request_all(self.s, self.LINK, b"\x1A\x9B")
        self.assertIn(2500, [m.code for m in got if m.kind == zv.ACK and m.hcop == self.s.hcop], got)
        self.assertIn(2102, [m.code for m in got if m.kind == zv.ACK and m.hcop == 0xFFFFFFFE], got)

    def test_disconnect_by_the_ecu_while_a_request_waits_behind_the_tester_present(self):
        # The StartComm has ended; the tester present waits out P3min (3 s)
        # and the request queued behind it waits too when the ECU clears
        # the connection down (300 ms after it opened). The request ends
        # with the lost connection's error and its final acknowledgement;
        # the StartComm gets nothing more.
        params = {"p3min": (12, "I", 30000), "handling": (56, "B", 1), "time": (52, "I", 1000)}
        self.session(t.tp16_ecu(faults={"disconnect_after_ms": 300}), params=params)
        start, req = self.s.next_hcop(), self.s.next_hcop()
        self.s.client.send(zv.comprimitive(self.LINK, start, num_send=0, num_recv=1, cop_type=t.STARTCOMM,
                                           expected=t.any_response()))
        self.s.client.send(zv.comprimitive(self.LINK, req, data=b"\x1A\x9B", expected=t.any_response()))
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == req and m.code == 0,
                                       timeout=15, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        got += self.s.param(self.LINK, 4, timeout=10)  # everything sent before the read-back

        def of(hcop):
            return [(m.kind, m.code if m.kind == zv.ACK else None) for m in got if m.hcop == hcop]
        self.assertEqual(of(start), [(zv.ACK, 201), (zv.RESULT, None), (zv.ACK, 0)], got)
        self.assertEqual(of(req), [(zv.ACK, 2500), (zv.ACK, 0)], got)
        self.assertEqual(s.results(got)[0].data, CONNECT_RESULT)

    def test_disconnect_by_the_ecu_while_idle_is_reported_for_the_link(self):
        # The StartComm has ended when the ECU clears the connection down (a
        # second after it opened), and nothing waits: the link reports the
        # ECU's disconnect, then the end of its communication and the lost
        # connection. The StartComm gets nothing more.
        self.session(t.tp16_ecu(faults={"disconnect_after_ms": 1000}))
        self.started()
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.code == 2102, timeout=10,
                                       keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        self.assertEqual([(m.kind, m.hcop, m.code) for m in got],
                         [(zv.ACK, zv.HCOP_LINK, 2500), (zv.ACK, zv.HCOP_LINK, 361), (zv.ACK, zv.HCOP_LINK, 2102)])


class Tp16Failures(Tp16Base):
    """Each failure path with its code."""

    def expect_start_error(self, ecu, code, params=None):
        self.session(ecu, params=params)
        got = t.start(self.s, self.LINK, timeout=15)
        self.assertIn(code, codes(got), got)

    def test_setup_refused(self):
        self.expect_start_error(t.tp16_ecu(faults={"refuse_setup": True}), 2000)

    def test_no_setup_answer_after_the_repetitions(self):
        self.expect_start_error(t.tp16_ecu(faults={"silent_setup": True}), 2000)
        requests = [d for _, i, d in self.wire() if i == 0x2D0]
        self.assertEqual(len(requests), 3)  # MNTC 2: first try and two repetitions

    def test_answer_for_another_tester(self):
        self.expect_start_error(t.tp16_ecu(faults={"wrong_tester_address": True}), 2002)

    def test_key_bytes_other_than_kwp2000_are_refused(self):
        self.expect_start_error(t.tp16_ecu(key_bytes="01 8A"), 2008)
        # The refusal ends with our disconnect frame, sent after the error went out.
        self.assertTrue(h.wait_until(lambda: (TESTER_TX, b"\xA8") in self.s.written_frames(), timeout=5))
        self.assertEqual(self.wire()[-1][1:], (TESTER_TX, b"\xA8"))

    def test_bus_class_2_with_a_destination_outside_its_range(self):
        self.expect_start_error(t.tp16_ecu(), 2006, params={"cls": (101 + 36, "B", 2), "dest": (101 + 38, "B", 0x2F)})

    def test_wrong_checksum_of_an_answer(self):
        self.session(t.tp16_ecu(faults={"bad_checksum": 1}))
        self.started()
        got = t.request(self.s, self.LINK, b"\x1A\x9B")
        self.assertIn(2103, codes(got), got)

    def test_lost_acknowledgement_is_repeated(self):
        self.session(t.tp16_ecu(faults={"lose_ack": 1}), params={"ack": (101 + 40, "B", 0)})
        self.started()
        self.assertEqual(self.one_result(b"\x1A\x9B")[:2], b"\x5A\x9B")
        sent = [d for _, i, d in self.wire() if i == TESTER_TX and d[:2] == b"\x10\x82"]
        self.assertEqual(len(sent), 2)  # the unacknowledged frame went out again
        self.assertEqual(sent[0], sent[1])

    def test_answer_frames_out_of_sequence(self):
        self.session(t.tp16_ecu(faults={"wrong_sequence": -1}))
        self.started()
        got = t.request(self.s, self.LINK, b"\x1A\x9B")
        self.assertIn(2201, codes(got), got)


KW_TESTER_TX = 0x301


class KwSession(Tp16Base):
    LINK = t.KW_LINK

    def open(self, ecu, params=None):
        return self.session(ecu, params=params, urid=t.kw_urid())

    def test_setup_identification_requests_and_end_of_communication(self):
        self.open(t.kw_ecu())
        res = self.started()
        data = b"".join(r.data for r in res)
        self.assertEqual(data[:16], bytes.fromhex("010000018A") + bytes(11))
        blocks = data[16:]
        self.assertEqual(blocks[:3], bytes([0x0F, 0x01, 0xF6]))
        self.assertEqual(self.one_result(b"\x04"), bytes.fromhex("0507F5000003"))
        joined = self.one_result(b"\x29\x01")
        first, second = joined[:10], joined[10:]
        self.assertEqual((first[0], first[2:4], second[2:4]), (9, b"\xE7\x01", b"\xE7\x02"))
        self.assertEqual(second[1], (first[1] + 2) & 0xFF)  # our ACK block between them
        got = t.stop(self.s, self.LINK)
        self.assertEqual(codes(got), [], got)

        frames = self.wire()
        self.assertEqual(frames[4][1:], (KW_TESTER_TX, bytes.fromhex("3001")))   # address frame
        self.assertEqual(frames[5][1:], (ECU_TX, bytes.fromhex("1055018A")))      # sync and key bytes
        for ident in (KW_TESTER_TX, ECU_TX):
            for m in cap.messages(frames, ident):
                if len(m.data) >= 4:
                    self.assertTrue(cap.kw_block_ok(m.data), m.data.hex())
        ordered = sorted(m.data[1] for i in (KW_TESTER_TX, ECU_TX) for m in cap.messages(frames, i) if len(m.data) >= 4)
        self.assertEqual(ordered, list(range(ordered[0], ordered[0] + len(ordered))))
        end = [m.data for m in cap.messages(frames, KW_TESTER_TX) if m.data[2:3] == b"\x06"]
        self.assertEqual(len(end), 1)
        self.assertEqual(frames[-1][1:], (ECU_TX, b"\xA8"))

    def test_second_startcomm_ends_at_once_and_keeps_the_connection(self):
        self.open(t.kw_ecu())
        # The answer block's title after its length and counter bytes.
        self.second_startcomm_keeps_the_connection(b"\x04", b"\xF5", at=2)

    def test_noack_of_the_ecu_makes_the_tester_send_again(self):
        self.open(t.kw_ecu(faults={"no_ack_blocks": 1}))
        self.started()
        self.assertEqual(self.one_result(b"\x04"), bytes.fromhex("0509F5000003"))
        sent = [m.data for m in cap.messages(self.wire(), KW_TESTER_TX) if m.data[2:3] == b"\x04"]
        self.assertEqual(len(sent), 2)

    def test_ecu_noack_limit(self):
        self.open(t.kw_ecu(faults={"no_ack_blocks": 5}))
        self.started()
        got = t.request(self.s, self.LINK, b"\x04")
        self.assertIn(3401, codes(got), got)

    def test_wrong_block_counter_is_answered_with_noack(self):
        self.open(t.kw_ecu(faults={"wrong_block_counter": 2}))
        self.started()
        got = t.request(self.s, self.LINK, b"\x04")
        noack = [m.data for m in cap.messages(self.wire(), KW_TESTER_TX) if m.data[2:3] == b"\x0A"]
        self.assertEqual(len(noack), 1, got)
        self.assertEqual(noack[0][1], noack[0][3])  # own and requested counter alike

    def test_title_error(self):
        ecu = t.kw_ecu(services=[{"request": "12", "answers": ["F5 00"]}])
        self.open(ecu)
        self.started()
        got = t.request(self.s, self.LINK, b"\x12")
        self.assertIn(3204, codes(got), got)

    def test_ecu_disconnects_in_the_middle_of_a_block(self):
        ecu = t.kw_ecu(services=[{"request": "01", "answers": ["FE " + "31 " * 20]}], faults={"disconnect_mid_answer": 3})
        self.open(ecu)
        self.started()
        got = t.request(self.s, self.LINK, b"\x01")
        self.assertIn(3101, codes(got), got)

    def test_no_disconnect_after_the_end_of_communication(self):
        self.open(t.kw_ecu(faults={"no_disconnect": True}))
        self.started()
        got = t.stop(self.s, self.LINK)
        frames = self.wire()
        self.assertEqual(frames[-1][1:], (KW_TESTER_TX, b"\xA8"), got)

    def test_a_repeated_acknowledgement_while_the_connection_is_cleared_down(self):
        # The ECU sends every acknowledgement twice, that of the
        # end-of-communication block too: the close still ends with the
        # ECU's disconnect frame, and the link starts again.
        self.open(t.kw_ecu(faults={"repeat_ack": -1}))
        for _ in range(2):
            self.started()
            self.assertEqual(self.one_result(b"\x04")[2:], bytes.fromhex("F5000003"))
            got = t.stop(self.s, self.LINK)
            self.assertEqual(codes(got), [], got)
        frames = self.wire()
        ends = [i for i, f in enumerate(frames) if f[1] == KW_TESTER_TX and f[2][3:5] == b"\x06\x03"]
        self.assertEqual(len(ends), 2, frames)
        for end in ends:
            answer = [f[2] for f in frames[end + 1:] if f[1] == ECU_TX][:3]
            self.assertEqual(answer, [b"\xB1", b"\xB1", b"\xA8"], frames[end:])

    def acks_sent(self):
        return [d for i, d in self.s.written_frames() if i == KW_TESTER_TX and len(d) == 1 and d[0] & 0xF0 == 0xB0]

    def test_blocks_collected_on_idle_answer_the_next_request_of_their_title(self):
        # Blocks on idle are collected after a request's answer; the ECU's own
        # block comes well after it. Cases: the first request's expected
        # response, the ECU's own block or none, the second request, its
        # result, how often each title went out.
        own = [{"data": "E7 01 22", "delay_ms": 400}]
        any_block = zv.expected_response(0, 1)
        # Only a block E7 01 11 (after length and counter) answers it.
        answer_only = zv.expected_response(0, 2, pairs=[(0, 0), (0, 0), (0xFF, 0xE7), (0xFF, 0x01), (0xFF, 0x11)])
        cases = [
            ("same title, from the idle block", any_block, own, b"\x29\x01", b"\xE7\x01\x22", {0x29: 1}),
            ("same title, nothing collected", any_block, [], b"\x29\x01", b"\xE7\x01\x11", {0x29: 2}),
            ("same title, own block not expected", answer_only, own, b"\x29\x01", b"\xE7\x01\x11", {0x29: 2}),
            ("other title", any_block, own, b"\x04", b"\xF5\x00\x00", {0x29: 1, 0x04: 1}),
        ]
        # Collection on; a data wait of 10 s, so that it outlasts the test.
        params = {"collect": (50, "B", 1), "t1": (t.K63 + 29, "I", 100000)}
        for name, expected, unasked, second, answer, sent in cases:
            with self.subTest(name):
                ecu = t.kw_ecu(services=[
                    {"request": "29", "prefix": True, "answers": ["E7 01 11"], "unasked": unasked},
                    {"request": "04", "answers": ["F5 00 00"]}])
                self.open(ecu, params=params)
                self.started()
                self.assertEqual(self.one_result(b"\x29\x01", expected=[expected])[2:], b"\xE7\x01\x11\x03")
                if unasked:
                    # The tester acknowledges the ECU's own block; one more
                    # exchange and the layer has taken it.
                    acks = len(self.acks_sent())
                    deadline = time.monotonic() + 30
                    while len(self.acks_sent()) == acks and time.monotonic() < deadline:
                        time.sleep(0.02)
                    self.assertGreater(len(self.acks_sent()), acks)
                    # Nothing reaches the client for the block meanwhile.
                    got = self.s.param(self.LINK, 4)
                    self.assertEqual((codes(got), s.results(got)), ([], []), got)
                self.assertEqual(self.one_result(second)[2:], answer + b"\x03")
                frames = self.wire()
                titles = [m.data[2] for m in cap.messages(frames, KW_TESTER_TX) if len(m.data) > 2 and m.data[2] in (0x29, 0x04)]
                self.assertEqual({x: titles.count(x) for x in set(titles)}, sent, titles)
                self.doCleanups()

    @unittest.skipUnless(HAS_TESTER_PRESENT, "the tester-present senders are not in this tree")
    def test_tester_present_ack_blocks_keep_the_idle_connection(self):
        params = {"handling": (28, "B", 1), "msg": (29, "I", 0x03000903), "len": (41, "B", 4),
                  "time": (45, "I", 1000)}
        self.open(t.kw_ecu(), params=params)
        self.started()
        time.sleep(0.6)
        acks = [m.data for m in cap.messages(self.wire(), KW_TESTER_TX) if m.data[2:3] == b"\x09"]
        self.assertGreaterEqual(len(acks), 3)


class KwFailures(Tp16Base):
    LINK = t.KW_LINK

    def expect_start_error(self, ecu, code):
        self.session(ecu, urid=t.kw_urid())
        got = t.start(self.s, self.LINK, timeout=15)
        self.assertIn(code, codes(got), got)

    def test_table(self):
        cases = [
            ("refused", t.kw_ecu(faults={"refuse_setup": True}), 3002),
            ("silent", t.kw_ecu(faults={"silent_setup": True}), 3000),
            ("kwp2000 key bytes", t.kw_ecu(key_bytes="6B 8F"), 3008),
            ("sync byte", t.kw_ecu(sync_byte="5A"), 3007),
        ]
        for name, ecu, code in cases:
            with self.subTest(name):
                self.expect_start_error(ecu, code)
                self.doCleanups()

    def test_startcomm_while_another_connection_holds_the_identifier(self):
        # A TP1.6 connection to destination 1 holds the tester's connection
        # identifier of bus class 1 (0x301); a KW1281 link to the same
        # destination cannot have it: its StartComm ends with the layer's
        # code for that at once, not with 310 after silent attempts, and
        # once the identifier is free again the set-up goes out.
        self.s = s.Session(t.scenario(t.tp16_ecu()), pcap=True)
        self.addCleanup(self.finish)
        for link in (t.TP16_LINK, t.KW_LINK):
            self.assertEqual(self.s.open_link(link).code, 0)
        self.assertEqual(t.tp16_params(self.s), [])
        self.assertEqual(self.s.set_urids(t.KW_LINK, [t.kw_urid()]), [])
        self.assertEqual(t.kw_params(self.s), [])
        self.assertEqual(codes(t.start(self.s, t.TP16_LINK)), [])
        got = t.start(self.s, t.KW_LINK, timeout=15)
        self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 3005, 0], got)
        self.assertEqual(codes(t.stop(self.s, t.TP16_LINK)), [])
        got = t.start(self.s, t.KW_LINK, timeout=15)
        self.assertNotIn(3005, codes(got), got)
        self.assertNotIn(310, codes(got), got)
        self.assertIn(0x2D0, [f[1] for f in self.wire()])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
