"""KWP2000 and KW1281 on K-line end to end: the Python client drives the
real linkserv_j2534, which runs the ISO 14230 data link and the KW1281
block protocol over the simulated J2534 device's K-line and its ECU models.
Checks results, acknowledgement codes and what the server did on the line
(simulator call trace: written bytes, initialisations, SET_CONFIG lists)."""

import time
import unittest

import kline_peer as p
import kline_session as k
import serverharness as h
import zvclient as zv

VIN = b"WZV0000000000001"
KWP_SERVICES = [
    {"request": "1A 90", "answers": [k.hexs(b"\x5A\x90" + VIN)]},
    {"request": "21 01", "answers": [{"data": "7F 21 78"}, {"data": "61 01 11 22 33", "delay_ms": 120}]},
    {"request": "21 02", "answers": ["61 02 AA", {"data": "61 02 BB", "delay_ms": 5}]},
    {"request": "31 05", "answers": ["7F 31 78", {"data": "7F 31 78", "delay_ms": 100}]},
    {"request": "3E 00", "answers": ["7E 00"]},
    {"request": "3E 01", "answers": []},
    {"request": "22 01", "answers": [{"data": "62 01 55", "delay_ms": 150}]},  # after P2 (100 ms)
]
# Offsets in the A163 part of the combined set.
TP_TIME, TP_HANDLING, TP_REQRSP, TP_MESSAGE, TP_LENGTH, REPEAT_COUNT = 52, 56, 57, 58, 70, 109
IDENT = ["F6 30 33 38 39 30 36 30 31 38 43 20", "F6 31 2E 38 4C 20 52 34", "F6 4D 4F 54 52 20 20"]
KW_SERVICES = [
    {"request": "29 01", "answers": ["E7 01 C8 2E 05 FA 9C 0A 20 00 25 00 00"]},
    {"request": "05", "answers": ["09"]},
]


class KLineTest(unittest.TestCase):
    ECUS = ()

    def setUp(self):
        self.s = k.Session(k.scenario(*self.ECUS))

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def open(self, link):
        self.assertEqual(self.s.open_link(link).code, 0)

    def one_result(self, link, data, **kw):
        got = self.s.cop(link, data, **kw)
        self.assertEqual(k.error_codes(got), [], got)
        res = k.results(got)
        self.assertEqual(len(res), 1, got)
        return res[0]

    def codes(self, link, data, **kw):
        return k.error_codes(self.s.cop(link, data, **kw))


class Kwp2000Test(KLineTest):
    ECUS = (k.kwp_ecu(services=KWP_SERVICES),
            k.kwp_ecu(name="obd", address=0x33, key_bytes="E9 8F", services=KWP_SERVICES, fast_init=False))

    def test_fast_init_session_on_both_links(self):
        for link in (320, 321):
            with self.subTest(link=link):
                self.open(link)
                self.assertEqual(self.s.set_altl(link, {}), [])
                start = self.one_result(link, b"\x81", cop_type=k.STARTCOMM)
                self.assertEqual(start.data, bytes.fromhex("C1EF8F"))
                self.assertEqual(start.protocol_count, 3)
                self.assertEqual(start.protocol[:3], bytes.fromhex("83F110"))
                self.assertEqual((start.extra_valid, start.extra), (1, 0xC3))
                res = self.one_result(link, b"\x1A\x90")
                self.assertEqual(res.data, b"\x5A\x90" + VIN)
                self.assertEqual(self.s.close_link(link).code, 0)
        writes = self.s.line_writes()
        self.assertIn(bytes.fromhex("8110F18103"), writes)
        # Key bytes EF 8F: header format 4, so the request goes out as 82 10 F1 1A 90 cs.
        self.assertIn(bytes.fromhex("8210F11A90") + bytes([(0x82 + 0x10 + 0xF1 + 0x1A + 0x90) & 0xFF]), writes)
        self.assertEqual(len(self.s.ioctls("FAST_INIT")), 2)

    def test_timing_comparams_reach_the_device(self):
        self.open(320)
        data = self.s.read_altl(320)
        k.put32(data, k.K88_P4MIN, 100)    # 10 ms
        k.put32(data, k.K88_TIDLE, 3500)   # 350 ms
        k.put32(data, k.K88_W1, 2500)
        self.assertEqual(self.s.write_altl(320, data), [])
        configs = self.s.set_configs()
        self.assertIn({"P4_MIN": 20}, configs)
        self.assertIn({"TIDLE": 350, "TINIL": 25, "TWUP": 50, "W1": 250, "W2": 20, "W3": 20, "W4": 25}, configs)
        self.assertIn({"LOOPBACK": 1}, configs)
        self.assertIn({"DATA_RATE": 10400}, configs)

    def test_five_baud_init_reports_key_bytes_and_baud_rate(self):
        self.open(320)
        self.assertEqual(self.s.set_altl(320, {k.K88_INIT: b"\x01", k.K88_5BAUD_ADDRESS_PHYS: b"\x33"}), [])
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(320, hcop, data=b"\x81", cop_type=k.STARTCOMM,
                                           expected=[zv.expected_response(0, 1)]))
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                       keep=lambda m: m.kind in (zv.RESULT, zv.ACK, zv.READBACK))
        self.assertEqual([m.data for m in k.results(got)], [bytes.fromhex("E98F")])
        self.assertIn([126, 10400], [m.values for m in self.s.values(got)])
        inits = self.s.ioctls("FIVE_BAUD_INIT")
        self.assertEqual([(c["address"], c["keys"].replace(" ", "")) for c in inits], [("33", "E98F")])
        # The data of a five-baud StartComm is not sent.
        self.assertEqual(self.s.line_writes(), [])
        res = self.one_result(320, b"\x1A\x90")
        self.assertEqual(res.data, b"\x5A\x90" + VIN)

    def test_negative_response_0x78_then_the_answer(self):
        self.open(320)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        res = self.one_result(320, b"\x21\x01", expected=[zv.expected_response(0, 1, pairs=[(0xFF, 0x61)])])
        self.assertEqual(res.data, bytes.fromhex("6101112233"))

    def test_two_answers_to_one_request(self):
        self.open(320)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        got = self.s.cop(320, b"\x21\x02", num_recv=2)
        self.assertEqual(k.error_codes(got), [])
        self.assertEqual([m.data for m in k.results(got)], [bytes.fromhex("6102AA"), bytes.fromhex("6102BB")])

    def test_late_answers_leave_no_lasting_errors(self):
        # 7F 21 78 with its final answer 120 ms later (the wait goes on for
        # P2*), and an answer after P2: back-to-back requests meet these late
        # frames on the line. A late frame is never mistaken for the
        # tester's own echo or frame, so no request fails with 4300 or 4405;
        # and one that comes while the next request waits out P3min is no
        # answer to it: every request is started and goes out on the line.
        self.open(320)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        for request in (b"\x21\x01", b"\x22\x01"):
            for _ in range(4):
                before = len(self.s.line_writes())
                got = self.s.cop(320, request)
                self.assertEqual([m.code for m in got if m.kind == zv.ACK][:1], [201], got)
                self.assertTrue(set(k.error_codes(got)) <= {4201}, (request.hex(), got))
                sent = [w for w in self.s.line_writes()[before:] if w[3:3 + len(request)] == request]
                self.assertEqual(len(sent), 1, (request.hex(), got))
        res = self.one_result(320, b"\x1A\x90", expected=[zv.expected_response(0, 1, pairs=[(0xFF, 0x5A)])])
        self.assertEqual(res.data, b"\x5A\x90" + VIN)

    def test_stop_communication(self):
        self.open(320)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        got = self.s.cop(320, b"", cop_type=k.STOPCOMM, num_recv=0)
        self.assertEqual(k.error_codes(got), [], got)

    def test_request_without_start_is_never_taken(self):
        self.open(320)
        self.assertEqual(self.codes(320, b"\x1A\x90"), [310])
        self.assertEqual(self.s.line_writes(), [])

    def test_second_kline_link_is_refused(self):
        self.open(320)
        # The KW1281 link reserves nothing at open; it waits for the line.
        self.open(386)
        self.assertEqual(self.s.open_link(321).code, 15)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        self.assertEqual(self.codes(386, b"", cop_type=k.STARTCOMM), [310])
        self.assertEqual(self.s.ioctls("FIVE_BAUD_INIT"), [])
        res = self.one_result(320, b"\x1A\x90")
        self.assertEqual(res.data, b"\x5A\x90" + VIN)


class Kwp2000TesterPresentTest(KLineTest):
    ECUS = (k.kwp_ecu(services=KWP_SERVICES),)

    def configure(self, message, p2max=2000):
        data = self.s.read_altl(320)
        k.put32(data, TP_TIME, 3000)  # 300 ms
        data[TP_HANDLING] = 1
        data[TP_REQRSP] = 1
        data[TP_MESSAGE:TP_MESSAGE + 12] = message.ljust(12, b"\0")
        data[TP_LENGTH] = len(message)
        k.put32(data, k.A163_P2MAX, p2max)
        k.put32(data, REPEAT_COUNT, 0)
        self.assertEqual(self.s.write_altl(320, data), [])

    def test_answered_tester_present_keeps_the_link(self):
        self.open(320)
        self.configure(b"\x3E\x00")
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        time.sleep(1.2)
        sent = [w for w in self.s.line_writes() if w[3:5] == b"\x3E\x00"]
        self.assertGreaterEqual(len(sent), 2, self.s.line_writes())
        self.assertEqual(self.one_result(320, b"\x1A\x90").data, b"\x5A\x90" + VIN)

    def test_unanswered_tester_present_reports_4202(self):
        self.open(320)
        self.configure(b"\x3E\x01")
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.code == 4202, timeout=10,
                                       keep=lambda m: m.kind == zv.ACK)
        self.assertEqual((got[-1].link, got[-1].hcop), (320, zv.HCOP_LINK))

    def frames_read(self, payload):
        """The frames carrying `payload` the server read (echoes of its own and the ECU's)."""
        return [m for call in self.s.trace() if call.get("call") == "PassThruReadMsgs"
                for m in call.get("msgs", []) if bytes.fromhex(m["data"])[3:3 + len(payload)] == payload]

    def wait_for_tester_present(self, message):
        """Until the engine's tester present is on the line (its echo read)."""
        deadline = time.monotonic() + 10
        while not self.frames_read(message):
            self.assertLess(time.monotonic(), deadline, "no tester present on the line")
            time.sleep(0.01)

    def read_stamps(self, payload):
        """The time stamps of the frames carrying `payload` the server read."""
        return [m["timestamp"] for m in self.frames_read(payload)]

    def test_a_request_made_during_the_answered_tester_present_goes_out_after_its_answer(self):
        # The engine waits up to 1 s for the tester present's answer; once
        # that is in, the request waiting behind it goes after P3min, not
        # after an answer window of the tester present.
        self.open(320)
        self.configure(b"\x3E\x00", p2max=10000)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        self.wait_for_tester_present(b"\x3E\x00")
        self.assertEqual(self.one_result(320, b"\x1A\x90").data, b"\x5A\x90" + VIN)
        answer = self.read_stamps(b"\x7E\x00")[0]
        request = self.read_stamps(b"\x1A\x90")[0]
        self.assertLess(request - answer, 500000)

    def test_a_request_cancelled_behind_the_unanswered_tester_present(self):
        # The request waits while the engine waits 1 s for the tester
        # present's answer, and is cancelled there: it never started, and
        # the tester present's wait still ends with its report.
        self.open(320)
        self.configure(b"\x3E\x01", p2max=10000)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        self.wait_for_tester_present(b"\x3E\x01")
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(320, hcop, data=b"\x1A\x90"))
        self.s.client.send(zv.control(320, 0x81, hcop))
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.code == 4202, timeout=10,
                                       keep=lambda m: m.kind in (zv.ACK, zv.RESULT, zv.CONTROL_ANSWER))
        self.assertEqual([m.value for m in got if m.kind == zv.CONTROL_ANSWER], [0], got)
        self.assertEqual([m for m in got if m.kind != zv.CONTROL_ANSWER and m.hcop == hcop], [], got)
        self.one_result(320, b"\x81", cop_type=k.STARTCOMM)
        self.assertEqual(self.one_result(320, b"\x1A\x90").data, b"\x5A\x90" + VIN)


class Kwp2000FaultTest(KLineTest):
    def scenario_with(self, **faults):
        return k.scenario(k.kwp_ecu(services=KWP_SERVICES, faults=faults))

    def run_start(self, faults, init=None):
        self.s.close()
        self.s.remove()
        self.s = k.Session(self.scenario_with(**faults))
        self.open(320)
        if init is not None:
            self.assertEqual(self.s.set_altl(320, init), [])
        return self.s.cop(320, b"\x81", cop_type=k.STARTCOMM)

    def test_failure_codes(self):
        cases = [
            ("no key bytes", {"no_key_bytes": True}, {k.K88_INIT: b"\x01"}, 4001),
            ("broken checksum", {"broken_checksum": True}, None, 4201),
            ("silent after init", {"silent_after_init": True}, None, 4201),
            ("late byte beyond P1", {"late_byte_at": 4, "late_byte_ms": 60}, None, 4402),
        ]
        for name, faults, init, code in cases:
            with self.subTest(name):
                got = self.run_start(faults, init)
                self.assertIn(code, k.error_codes(got), got)

    def test_key_bytes_with_even_parity_are_refused(self):
        self.s.close()
        self.s.remove()
        self.s = k.Session(k.scenario(k.kwp_ecu(key_bytes="E8 8F", services=KWP_SERVICES)))
        self.open(320)
        self.assertEqual(self.s.set_altl(320, {k.K88_INIT: b"\x01"}), [])
        self.assertIn(4005, k.error_codes(self.s.cop(320, b"", cop_type=k.STARTCOMM)))


# The ECU's bytes may come up to 400 ms apart: a loaded test machine may
# hold the server longer than the default 70 ms between two steps.
SLOW_P1 = (4000).to_bytes(4, "big")
W_P4MIN = 67  # CP_P4Min of the KW1281 set, in 0.1 ms


class Kw1281Test(KLineTest):
    ECUS = (k.kw1281_ecu(identification=IDENT, services=KW_SERVICES),)

    def start(self):
        self.open(386)
        self.assertEqual(self.s.write_altl(386, k.w102({k.W_P1MAX: SLOW_P1})), [])
        return self.one_result(386, b"", cop_type=k.STARTCOMM, timeout=20)

    def test_identification_blocks_requests_and_end(self):
        start = self.start()
        # The initialisation result (address, baud rate, key bytes), then the
        # title of the identification and the data of its three blocks.
        self.assertEqual(start.data[:6], bytes.fromhex("01 28 A0 01 8A 00".replace(" ", "")))
        self.assertEqual(start.urid, 0xFFFFFFFE)
        ident = b"".join(bytes.fromhex(b)[1:] for b in IDENT)
        self.assertEqual(start.data[16:], b"\xF6" + ident)
        res = self.one_result(386, b"\x29\x01")
        self.assertEqual(res.data, bytes.fromhex("E701C82E05FA9C0A2000250000"))
        # Title 05 (clear faults) is answered by an ACK, which is the result.
        self.assertEqual(self.one_result(386, b"\x05").data, b"\x09")
        writes = self.s.line_writes()
        self.assertTrue(all(len(w) == 1 for w in writes), writes)
        got = self.s.cop(386, b"\x06", cop_type=k.STOPCOMM, num_recv=0)
        self.assertEqual(k.error_codes(got), [], got)

    def test_tester_present_while_idle(self):
        self.start()
        before = len(self.s.line_writes())
        time.sleep(2.5)  # CP_TesterPresentTime 1 s
        sent = b"".join(self.s.line_writes()[before:])
        # ACK blocks 03 cc 09 03, each answered by the ECU's ACK.
        self.assertGreaterEqual(sum(1 for i in range(len(sent) - 3)
                                    if sent[i] == 3 and sent[i + 2:i + 4] == b"\x09\x03"), 1, sent.hex())
        res = self.one_result(386, b"\x29\x01")
        self.assertEqual(res.data[0], 0xE7)

    def test_header_generation_and_complements(self):
        self.start()
        before = len(self.s.line_writes())
        self.one_result(386, b"\x29\x01")
        sent = b"".join(self.s.line_writes()[before:])
        # 04 cc 29 01 03 from the tester, then its ACK after the answer block.
        self.assertEqual(sent[0], 0x04)
        self.assertEqual(sent[2:5], bytes.fromhex("290103"))


def kw_blocks(sizes):
    """Answer blocks of title E7 with sizes[i] data bytes each, and the
    answer they join to: the first title and every block's data."""
    blocks = [bytes([0xE7]) + bytes((i * 7 + j) & 0xFF for j in range(n)) for i, n in enumerate(sizes)]
    return [b.hex() for b in blocks], b"\xE7" + b"".join(b[1:] for b in blocks)


# (request, data bytes of each answer block); the result channel holds 1024 bytes.
JOINED = [("29 03", [120, 120]), ("29 04", [120, 120, 120]), ("29 07", [200, 200]),
          ("29 08", [251, 251, 251, 251, 19])]
TOO_LONG = ("29 09", [205, 205, 205, 205, 205])


class Kw1281JoinedAnswerTest(KLineTest):
    ECUS = (k.kw1281_ecu(identification=IDENT, services=KW_SERVICES + [
        {"request": q, "answers": kw_blocks(sizes)[0]} for q, sizes in JOINED + [TOO_LONG]]),)

    start = Kw1281Test.start

    def test_a_joined_answer_comes_whole_as_long_as_the_result_channel_holds_it(self):
        self.start()
        for request, sizes in JOINED:
            with self.subTest(request):
                res = self.one_result(386, bytes.fromhex(request), timeout=30)
                want = kw_blocks(sizes)[1]
                self.assertEqual(len(res.data), len(want))
                self.assertEqual(res.data, want)
        # 1026 bytes: the answer ends with an error, never cut short; the
        # link goes on.
        got = self.s.cop(386, bytes.fromhex(TOO_LONG[0]), timeout=30)
        self.assertEqual(k.results(got), [], got)
        self.assertEqual(k.error_codes(got), [1404], got)
        self.assertEqual(self.one_result(386, b"\x29\x01").data, bytes.fromhex("E701C82E05FA9C0A2000250000"))


class Kw1281FaultTest(KLineTest):
    def start_with(self, changes=None, **faults):
        self.s.close()
        self.s.remove()
        self.s = k.Session(k.scenario(k.kw1281_ecu(identification=IDENT, services=KW_SERVICES, faults=faults)))
        self.open(386)
        merged = {k.W_P1MAX: SLOW_P1}
        merged.update(changes or {})
        self.assertEqual(self.s.write_altl(386, k.w102(merged)), [])
        return self.s.cop(386, b"", cop_type=k.STARTCOMM, timeout=20)

    def test_failure_codes(self):
        short_wait = (5000).to_bytes(4, "big")  # 500 ms for the first block
        cases = [
            ("no key bytes", {"no_key_bytes": True}, 1001),
            ("silent after init", {"silent_after_init": True}, 1005),
            ("wrong complement", {"wrong_complement_at": 0}, 1108),
            ("late byte in a block", {"late_byte_at": 3, "late_byte_ms": 1500}, 1400),
        ]
        for name, faults, code in cases:
            with self.subTest(name):
                got = self.start_with({k.W_INIT_BLOCK_TIMEOUT: short_wait}, **faults)
                self.assertIn(code, k.error_codes(got), got)

    def test_bytes_at_the_edge_of_p1max_are_taken(self):
        # At the built-in P1max (70 ms) the ECU's complement of each tester
        # byte, and each of its own bytes, ends 69 ms and a character after
        # the byte before: within P1max and a character (70.96 ms at 10400
        # baud), though a millisecond timer may fall due early.
        self.s.close()
        self.s.remove()
        ecu = k.kw1281_ecu(identification=IDENT[:1], services=KW_SERVICES, inter_byte_ms=69)
        self.s = k.Session(k.scenario(ecu))
        self.open(386)
        self.assertEqual(self.s.write_altl(386, k.w102({k.W_P1MAX: (700).to_bytes(4, "big")})), [])
        got = self.s.cop(386, b"", cop_type=k.STARTCOMM, timeout=30)
        self.assertEqual(k.error_codes(got), [], got)
        for _ in range(2):
            self.assertEqual(self.one_result(386, b"\x29\x01", timeout=30).data,
                             bytes.fromhex("E701C82E05FA9C0A2000250000"))

    def test_failed_initialisation_leaves_the_link_usable(self):
        got = self.start_with({k.W_INIT_BLOCK_TIMEOUT: (5000).to_bytes(4, "big")}, silent_after_init=True)
        self.assertIn(1005, k.error_codes(got), got)
        writes = len(self.s.line_writes())
        # Not connected: a request is never taken and ends at once.
        self.assertEqual(self.codes(386, b"\x29\x01", timeout=5), [310])
        self.assertEqual(len(self.s.line_writes()), writes)
        # A new StartComm runs a new initialisation.
        got = self.s.cop(386, b"", cop_type=k.STARTCOMM, timeout=20)
        self.assertIn(1005, k.error_codes(got), got)
        self.assertEqual(len(self.s.ioctls("FIVE_BAUD_INIT")), 2)

    def test_a_complement_that_never_comes_ends_the_request_with_the_time_out_code(self):
        # The tester's bytes 0 to 11 are its ACKs of the three identification
        # blocks; byte 12, the first of the request, gets no complement.
        got = self.start_with(no_complement_at=12)
        self.assertEqual(k.error_codes(got), [], got)
        self.assertEqual(self.codes(386, b"\x29\x01", timeout=10), [1400])
        got = self.s.cop(386, b"", cop_type=k.STARTCOMM, timeout=20)
        self.assertEqual(k.error_codes(got), [], got)

    def test_an_ack_after_a_block_given_up_halfway_ends_the_next_request(self):
        # Byte 12, the first of the request, gets a wrong complement: the
        # tester gives the block up after its length byte. The ECU keeps
        # that byte and reads the next block behind it as one block of
        # five bytes, which it answers with an ACK block: no data for a
        # request of title 01.
        # P4min is 5 ms here: the layer counts it on a millisecond clock,
        # so the pause it makes is at least P4min less one tick.
        got = self.start_with({W_P4MIN: (50).to_bytes(4, "big")}, wrong_complement_at=12)
        self.assertEqual(k.error_codes(got), [], got)
        self.assertEqual(self.codes(386, b"\x29\x01", timeout=10), [1108])
        got = self.s.cop(386, b"\x01", timeout=10)
        self.assertEqual(k.error_codes(got), [], got)
        self.assertEqual([m.data for m in k.results(got)], [], got)
        # What the line carried: the length byte 04, its wrong complement,
        # then the whole next block, its first byte no sooner than P4min
        # (less the clock's tick) after the ECU's byte and its own 10 bits
        # at 10400 baud.
        line = [(m["timestamp"], m["rx_status"] & 1, bytes.fromhex(m["data"]))
                for c in self.s.trace() if c.get("call") == "PassThruReadMsgs" for m in c.get("msgs", [])
                if m.get("protocol") == 3 and m.get("data")]
        at = next(i for i, (_, echo, b) in enumerate(line) if echo == 0 and i > 0 and
                  line[i - 1][1:] == (1, b"\x04") and b != b"\xFB")
        tester = [(t, b) for t, echo, b in line[at + 1:] if echo == 1]
        self.assertEqual(b"".join(b for _, b in tester[:4])[::2], b"\x03\x01", line[at - 1:])
        self.assertGreaterEqual(tester[0][0] - line[at][0], 4000 + 960, line[at - 1:])
        # The ECU is in step again: the next request is answered.
        self.assertEqual(self.one_result(386, b"\x29\x01").data[0], 0xE7)

    def test_wrong_block_counter_is_answered_with_noack(self):
        got = self.start_with({k.W_SYNC_BLOCK_COUNTER: b"\x00"}, wrong_counter_at=1)
        self.assertEqual(k.error_codes(got), [], got)
        writes = self.s.line_writes()
        self.assertIn(b"\x0A", writes)  # the NoAck title went out


class ExternalKLineEcuTest(unittest.TestCase):
    """A KWP2000 ECU outside the simulator, joined through ZELVORN_SIM_KLINE."""

    def setUp(self):
        self.peer = p.Peer({p.request(b"\x1A\x90"): [p.send(p.answer(b"\x5A\x90"))]})
        self.s = p.session(self.peer)

    def tearDown(self):
        code = self.s.close()
        self.peer.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def test_fast_init_session_with_an_outside_ecu(self):
        self.assertEqual(self.s.open_link(320).code, 0)
        got = self.s.cop(320, b"\x81", cop_type=k.STARTCOMM)
        self.assertEqual([m.data for m in k.results(got)], [bytes.fromhex("C1EF8F")], got)
        got = self.s.cop(320, b"\x1A\x90")
        self.assertEqual([m.data for m in k.results(got)], [bytes.fromhex("5A90")], got)
        events = self.peer.seen()
        kinds = [e["event"] for e in events]
        self.assertIn("fast_init", kinds)
        self.assertIn("baud", kinds)
        tester = [e for e in events if e["event"] == "tester"]
        self.assertEqual(tester[0]["data"], "8110F18103")
        fast = [e for e in events if e["event"] == "fast_init"][0]
        self.assertLessEqual(fast["t_us"], tester[0]["t_us"])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
