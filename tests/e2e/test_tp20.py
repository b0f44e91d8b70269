"""TP2.0 end to end: the Python client drives the real server of this run
(linkserv_j2534 or linkserv_vector) on a TP2.0 link against the simulator's
TP2.0 ECU model, in a private network namespace (port 4500 is fixed).
Checks results and acknowledgement codes, and the frames on the bus through
the test's own TP2.0 decoder of the simulator's capture."""

import struct
import time
import unittest

import isotp_session as s
import serverharness as h
import tp20_pcap as tp
import zvclient as zv

LINK = 200
SETUP_REQ, SETUP_ANS, ECU_RX, TESTER_RX = 0x200, 0x201, 0x740, 0x300
STARTCOMM, STOPCOMM = 1, 2
LONG = bytes((i * 7 + 3) & 0xFF for i in range(1200))

# T72 fields: (offset, width) in the transport set behind the 101-byte A101.
T72 = {"BlockSize": (2, 1), "ConnectionTestMode": (3, 1), "LastFrameNoAck": (5, 1), "MNCT": (6, 2),
       "MNT": (8, 2), "MNTB": (10, 2), "MNTC": (12, 1), "TCT": (13, 4), "TWait": (17, 4), "T1": (21, 4),
       "T3": (25, 4), "TSetup": (29, 4), "TE": (33, 4), "TDisconnect": (38, 4), "TWaitEcuDc": (54, 4),
       "TConf": (60, 4)}
A101 = {"P2Max": (0, 4), "P2Star": (8, 4), "P3Min": (12, 4), "RepeatReqCountApp": (48, 4)}
A101_LENGTH = 101


def ecu(services=(), faults=None, **extra):
    e = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
         "t1": "8A", "t3": "01", "services": list(services)}
    if faults:
        e["faults"] = faults
    e.update(extra)
    return e


def svc(request, answers, **extra):
    entry = {"request": request, "answers": answers}
    entry.update(extra)
    return entry


SERVICES = [
    svc("1A 9B", ["5A 9B 30 33 4C 39 30 36 30 31 38"]),
    svc("21 01", [{"data": "61 01", "repeat": 1200}]),
    svc("2E F1", ["6E F1"], prefix=True),
    svc("31 B8", ["7F 31 78", {"data": "71 B8 00", "delay_ms": 60}]),
    svc("10 89", [{"disconnect": True}]),
    svc("1A 90", ["5A 90 57 56 57 5A 5A 5A 31 4B 5A 39 57 30 31 32 33 34 35 36"]),
    # 40 bytes: with our block size 4, a block of 4 frames, our acknowledgement, the last 2 frames.
    svc("21 03", [(bytes.fromhex("6103") + bytes(range(1, 39))).hex(" ")]),
]


def scenario(ecu_config, timing="timed", device=None):
    # The device switches go to both simulators; each reads its own object.
    return {"bus": {"bitrate": 500000, "timing": timing}, "ecus": [ecu_config],
            "device": dict(device or {}), "xl_device": dict(device or {})}


class Tp20Test(unittest.TestCase):
    ECU = {}
    DEVICE = {}
    PARAMS = {"TCT": 50000, "P3Min": 10, "P2Max": 10000}

    def setUp(self):
        self.s = s.Session(scenario(ecu(SERVICES, **self.ECU), device=self.DEVICE), pcap=True)
        self.assertEqual(self.s.open_link(LINK).code, 0)
        self.set_params(**self.PARAMS)

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    # ---- helpers ---------------------------------------------------------------
    def set_params(self, **fields):
        data = self.s.read_altl(LINK)[:A101_LENGTH + 72]
        for name, value in fields.items():
            if name in A101:
                offset, width = A101[name]
            else:
                offset, width = T72[name]
                offset += A101_LENGTH
            data[offset:offset + width] = value.to_bytes(width, "big")
        self.assertEqual(self.s.write_altl(LINK, data), [])

    def start(self, timeout=10.0, num_recv=0):
        return self.s.cop(LINK, b"", num_send=0, num_recv=num_recv, cop_type=STARTCOMM, timeout=timeout)

    def stop(self, timeout=10.0):
        return self.s.cop(LINK, b"", num_send=0, num_recv=0, cop_type=STOPCOMM, timeout=timeout)

    def request(self, data, **kw):
        return self.s.cop(LINK, data, **kw)

    def frames(self):
        # The capture is written in batches: it is read once it has caught up
        # with what the server exchanged (the test's checks judge it if not).
        h.wait_until(self.s.capture_holds_the_exchange, timeout=10)
        # A result is handed on while the acknowledgement of its last frame
        # may still be on its way out: that acknowledgement is waited for
        # too, briefly (a closed channel never sends it).
        h.wait_until(lambda: self.last_ecu_block_acknowledged(tp.decode(self.s.pcap_path)), timeout=2)
        return tp.decode(self.s.pcap_path)

    @staticmethod
    def last_ecu_block_acknowledged(f):
        asks = [i for i, x in enumerate(f) if x.ident == TESTER_RX and x.kind == "data" and x.wants_ack]
        return not asks or any(x.ident == ECU_RX and x.kind == "ack" for x in f[asks[-1] + 1:])

    def link_acks(self, timeout=3.0):
        """Acknowledgements for the link (hCop FFFFFFFE) within `timeout`."""
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == zv.HCOP_LINK, timeout=timeout,
                                       keep=lambda m: m.kind == zv.ACK)
        return [m.code for m in got if m.hcop == zv.HCOP_LINK]

    def assert_ok(self, got):
        self.assertEqual(s.error_codes(got), [], got)

    def one_result(self, data, **kw):
        got = self.request(data, **kw)
        self.assert_ok(got)
        res = s.results(got)
        self.assertEqual(len(res), 1, got)
        return res[0]


class ConnectionTest(Tp20Test):
    def test_startcomm_sets_up_the_channel_byte_exact(self):
        self.assert_ok(self.start())
        f = self.frames()
        setup = [x for x in f if x.kind in ("setup", "setup-answer", "params", "params-answer")]
        self.assertEqual([(x.ident, x.data.hex()) for x in setup[:4]],
                         [(SETUP_REQ, "01c00010000301"), (SETUP_ANS, "00d00003400701"),
                          (ECU_RX, "a00f8aff32ff"), (TESTER_RX, "a10f8aff01ff")])

    def test_short_request_and_answer(self):
        self.assert_ok(self.start())
        res = self.one_result(bytes.fromhex("1A9B"))
        self.assertEqual(res.data, bytes.fromhex("5A9B30334C3930363031 38".replace(" ", "")))
        f = self.frames()
        first = [x for x in f if x.ident == ECU_RX and x.kind == "data"][0]
        self.assertEqual(first.data, bytes.fromhex("1000021A9B"))
        acks = [x for x in f if x.ident == ECU_RX and x.kind == "ack"]
        self.assertTrue(acks and acks[0].ready, f)
        # The header bytes of the result: the message's length bytes, nibbles exchanged.
        self.assertEqual(res.protocol_count, 2)
        self.assertEqual(res.protocol[:2], bytes([0x00, 0xB0]))

    def test_long_answer_over_many_blocks_is_joined_and_acknowledged_per_block(self):
        self.set_params(BlockSize=4)
        self.assert_ok(self.start())
        res = self.one_result(bytes.fromhex("2101"), timeout=20)
        self.assertEqual(len(res.data), 1200)
        self.assertEqual(res.data[:4], bytes.fromhex("61016101"))
        f = self.frames()
        self.assertEqual(tp.messages(f, TESTER_RX)[-1], res.data)
        sizes = tp.blocks(f, TESTER_RX)
        self.assertTrue(all(n == 4 for n in sizes[:-1]), sizes)
        ready = [x for x in f if x.ident == ECU_RX and x.kind == "ack"]
        self.assertEqual(len(ready), len(sizes))  # one per answer block

    def test_stopcomm_ends_the_channel(self):
        self.assert_ok(self.start())
        self.assert_ok(self.stop())
        f = self.frames()
        self.assertEqual([x.ident for x in f if x.kind == "disconnect"], [ECU_RX, TESTER_RX])

    def test_restart_after_stop(self):
        for _ in range(3):
            self.assert_ok(self.start())
            self.one_result(bytes.fromhex("1A9B"))
            self.assert_ok(self.stop())

    def test_negative_response_0x78_then_answer(self):
        self.assert_ok(self.start())
        res = self.one_result(bytes.fromhex("31B8"))
        self.assertEqual(res.data, bytes.fromhex("71B800"))

    def test_request_without_a_channel_ends_at_once(self):
        self.assertEqual(s.error_codes(self.request(bytes.fromhex("1A9B"), timeout=5)), [310])
        self.assertEqual([x for x in self.frames() if x.ident == ECU_RX], [])

    def test_request_on_a_closed_channel_is_refused_in_the_layers_words(self):
        # Each attempt on the closed channel: the layer's two lines with the
        # state's number and name, then the request ends with its error.
        texts = ["%d TP20 send request (TP20_ubAppReq) failed due TpState 0:TP20_CLOSED" % LINK,
                 "%d TP20 send request (TP20_ubAppReq) failed due closed Channel 0:TP20_CLOSED" % LINK]
        self.s.control(0x85, param=1)
        for name, before in (("never set up", []), ("cleared down", [self.start, self.stop])):
            with self.subTest(name):
                for cop in before:
                    self.assert_ok(cop())
                hcop = self.s.next_hcop()
                self.s.client.send(zv.comprimitive(LINK, hcop, data=bytes.fromhex("1A9B"),
                                                   expected=[zv.expected_response(0, 1)]))
                got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                               timeout=5)
                self.assertEqual(s.error_codes([m for m in got if m.kind == zv.ACK and m.hcop == hcop]), [310])
                lines = [m.text for m in got if m.kind == zv.LOG and "TP20 send request" in m.text]
                self.assertTrue(lines, got)
                self.assertEqual(lines, texts * (len(lines) // 2))

    def test_startcomm_ends_with_the_channel_up_whatever_its_receive_cycles(self):
        # TP2.0 brings no response to a StartComm: 201, and 0 once the
        # channel is up.
        for num_recv in (1, 3, -1, -2):
            with self.subTest(num_recv=num_recv):
                got = self.start(timeout=5, num_recv=num_recv)
                self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 0], got)
                self.assertEqual(s.results(got), [])
                self.one_result(bytes.fromhex("1A9B"))
                self.assert_ok(self.stop())

    def test_second_startcomm_ends_at_once_and_keeps_the_channel(self):
        self.assert_ok(self.start())
        got = self.start(timeout=5)
        self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 0], got)
        self.assertEqual(s.results(got), [])
        self.one_result(bytes.fromhex("1A9B"))
        f = self.frames()
        self.assertEqual(len([x for x in f if x.kind == "setup"]), 1, f)
        self.assertEqual([x for x in f if x.kind == "disconnect"], [])


class ConnectionTestKeepAlive(Tp20Test):
    PARAMS = {"TCT": 1000, "P3Min": 10, "P2Max": 10000}

    def test_idle_channel_is_kept_by_channel_tests(self):
        self.assert_ok(self.start())
        time.sleep(0.8)
        self.one_result(bytes.fromhex("1A9B"))
        f = self.frames()
        tests = [x for x in f if x.kind == "test" and x.ident == ECU_RX]
        answers = [x for x in f if x.kind == "params-answer" and x.ident == TESTER_RX]
        self.assertGreaterEqual(len(tests), 4, f)
        self.assertGreaterEqual(len(answers), len(tests))
        self.assertEqual([x for x in f if x.kind == "disconnect"], [])


class RequestSegmentationTest(Tp20Test):
    ECU = {"block_size": 4}

    def test_the_ecus_block_size_is_honoured_and_kept_after_comparams(self):
        self.assert_ok(self.start())
        request = bytes.fromhex("2EF1") + bytes(range(100))
        self.one_result(request)
        # ComParams applied again while the channel is open keep the
        # negotiated block size.
        self.set_params(P3Min=11)
        self.one_result(request)
        f = self.frames()
        sizes = tp.blocks(f, ECU_RX)
        self.assertEqual(sizes, [4, 4, 4, 3] * 2)
        self.assertEqual(tp.messages(f, ECU_RX), [request, request])


class BlockSizeOneTest(Tp20Test):
    ECU = {"block_size": 1}

    def test_block_size_1_asks_for_an_acknowledgement_in_every_frame(self):
        self.assert_ok(self.start())
        self.one_result(bytes.fromhex("2EF1") + bytes(30))
        self.assertEqual(tp.blocks(self.frames(), ECU_RX), [1] * 5)


class LimitsTest(Tp20Test):
    def test_4095_byte_request_and_4096_refused(self):
        self.assert_ok(self.start())
        request = bytes.fromhex("2EF1") + bytes(4093)
        self.one_result(request, timeout=30)
        self.assertEqual(tp.messages(self.frames(), ECU_RX)[-1], request)
        got = self.request(request + b"\0", timeout=10)
        self.assertIn(6403, s.error_codes(got))


def fault_case(name, faults=None, params=None, **extra):
    cfg = {"faults": faults or {}}
    cfg.update(extra)
    return name, cfg, params or {}


class FaultTest(unittest.TestCase):
    """Each case: a misbehaving ECU and the codes the client gets."""

    def run_case(self, ecu_extra, params, body):
        t = Tp20Test("run")
        t.ECU = ecu_extra
        # A generous application time-out: the loaded CI machine must not race
        # the layer's own waits.
        t.PARAMS = dict({"TCT": 50000, "P3Min": 10, "P2Max": 10000}, **params)
        t.s = s.Session(scenario(ecu(SERVICES, **ecu_extra)), pcap=True)
        try:
            self.assertEqual(t.s.open_link(LINK).code, 0)
            t.set_params(**t.PARAMS)
            body(t)
        finally:
            code = t.s.close()
            t.s.remove()
            self.assertEqual(code, 0)

    def test_no_setup_answer(self):
        def body(t):
            self.assertIn(6000, s.error_codes(t.start()))
            self.assertEqual(len([x for x in t.frames() if x.kind == "setup"]), 3)
        self.run_case({"faults": {"no_setup_answer": True}}, {"MNTC": 2}, body)

    def test_setup_refused(self):
        def body(t):
            self.assertIn(6002, s.error_codes(t.start()))
            self.assertEqual(len([x for x in t.frames() if x.kind == "setup"]), 1)
        self.run_case({"faults": {"refuse_setup": "D7"}}, {}, body)

    def test_setup_refused_ends_a_startcomm_that_names_receive_cycles(self):
        def body(t):
            got = t.start(timeout=5, num_recv=1)
            self.assertEqual([m.code for m in got if m.kind == zv.ACK], [201, 6002, 0], got)
        self.run_case({"faults": {"refuse_setup": "D7"}}, {}, body)

    def test_lost_acknowledgement(self):
        def body(t):
            t.assert_ok(t.start())
            got = t.request(bytes.fromhex("1A9B"))
            self.assertIn(6401, s.error_codes(got))
            sent = [x for x in t.frames() if x.ident == ECU_RX and x.kind == "data"]
            self.assertEqual(len(sent), 3)  # the frame and MNT (2) repetitions
        self.run_case({"faults": {"lose_ack": -1}}, {}, body)

    def test_repeated_acknowledgements_beyond_mntb(self):
        def body(t):
            t.assert_ok(t.start())
            got = t.request(bytes.fromhex("2EF1") + bytes(60))
            self.assertIn(6202, s.error_codes(got))
        self.run_case({"faults": {"repeat_ack": 5}, "block_size": 2}, {"MNTB": 2}, body)

    def test_wrong_sequence_number_in_answer_is_skipped_and_repeated(self):
        def body(t):
            t.assert_ok(t.start())
            res = t.one_result(bytes.fromhex("2101"), timeout=20)
            self.assertEqual(len(res.data), 1200)
        self.run_case({"faults": {"wrong_sequence": 3}, "ack_timeout_ms": 50}, {"P2Max": 20000}, body)

    def test_no_channel_test_answer(self):
        def body(t):
            t.assert_ok(t.start())
            self.assertIn(6205, t.link_acks(timeout=5))
        self.run_case({"faults": {"no_channel_test_answer": True}}, {"TCT": 1000, "MNCT": 2}, body)

    def test_not_ready_reply_then_answer(self):
        def body(t):
            t.assert_ok(t.start())
            res = t.one_result(bytes.fromhex("1A9B"))
            self.assertEqual(res.data[:2], bytes.fromhex("5A9B"))
            acks = [x for x in t.frames() if x.ident == TESTER_RX and x.kind == "ack"]
            self.assertFalse(acks[0].ready)
        self.run_case({"faults": {"not_ready": 1}, "not_ready_ms": 5}, {"TWait": 2000}, body)

    def test_ecu_disconnects_mid_answer(self):
        def body(t):
            t.assert_ok(t.start())
            got = t.request(bytes.fromhex("2101"), timeout=10)
            self.assertIn(6113, s.error_codes(got))
        self.run_case({"faults": {"disconnect_mid_answer": 20}}, {}, body)

    def test_answer_that_stops_before_its_last_frame_ends_with_the_layers_error(self):
        # The ECU falls silent after 20 frames of a 1200-byte answer (until a
        # new request would come): the wait for the next frame is bounded by
        # the acknowledgement wait and repetitions of the link's ComParams,
        # and the channel is closed, so nothing of the answer is left over.
        def body(t):
            t.assert_ok(t.start())
            got = t.request(bytes.fromhex("2101"), timeout=15)
            self.assertIn(6401, s.error_codes(got), got)
            self.assertEqual(s.results(got), [])
            self.assertIn(ECU_RX, [x.ident for x in t.frames() if x.kind == "disconnect"])
            t.assert_ok(t.start())
            self.assertEqual(t.one_result(bytes.fromhex("1A9B")).data[:2], bytes.fromhex("5A9B"))
        self.run_case({"faults": {"stall_mid_answer": 20}}, {}, body)

    def test_rest_of_a_cancelled_answer_never_becomes_part_of_the_next(self):
        # The ECU stalls in the middle of an answer and sends its rest only
        # when the next request comes. The client cancels the stalled
        # request and sends another one: the layer holds it back while it
        # waits for the rest, and when that never comes it gives the channel
        # up; the new request fails, but never succeeds with old bytes.
        def body(t):
            t.assert_ok(t.start())
            hcop = t.s.next_hcop()
            t.s.client.send(zv.comprimitive(LINK, hcop, data=bytes.fromhex("2101"),
                                            expected=[zv.expected_response(0, 1)]))

            def answer_frames():
                return len([x for x in tp.decode(t.s.pcap_path) if x.ident == TESTER_RX and x.kind == "data"])
            self.assertTrue(h.wait_until(lambda: answer_frames() >= 20, timeout=10))
            self.assertEqual(t.s.control(0x81, link=LINK, param=hcop).value, 0)
            again = t.s.next_hcop()
            t.s.client.send(zv.comprimitive(LINK, again, data=bytes.fromhex("1A9B"),
                                            expected=[zv.expected_response(0, 1)]))
            got = t.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == again and m.code == 0,
                                        timeout=20, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
            self.assertEqual(s.results(got), [], got)
            self.assertEqual([m.code for m in got if m.hcop == again and m.code not in (0, 201)], [310], got)
            # The channel was given up: reported to the client as its loss.
            lost = [m.code for m in got if m.hcop == zv.HCOP_LINK]
            self.assertIn(6401, lost or t.link_acks(timeout=5), got)
            # A new connection carries requests again.
            t.assert_ok(t.start())
            self.assertEqual(t.one_result(bytes.fromhex("1A9B")).data[:2], bytes.fromhex("5A9B"))
        # The stall wait is (MNT + 1) x (T1 used + TE): about 3.3 s, long
        # enough that the cancel comes first whatever the machine's load.
        self.run_case({"faults": {"stall_mid_answer": 20}}, {"TE": 10000}, body)

    def test_filler_of_a_padded_last_frame_is_not_part_of_the_answer(self):
        # The ECU fills the last data frame of every answer to 8 bytes with
        # 0x55: one to six filler bytes, also behind a dropped 0x78.
        cases = [
            (bytes.fromhex("2EF1"), bytes.fromhex("6EF1")),
            (bytes.fromhex("1A9B"), bytes.fromhex("5A9B30334C393036303138")),
            (bytes.fromhex("1A90"), bytes.fromhex("5A905756575A5A5A314B5A395730313233343536")),
            (bytes.fromhex("2101"), bytes.fromhex("6101") * 600),
            (bytes.fromhex("31B8"), bytes.fromhex("71B800")),
        ]

        def body(t):
            t.assert_ok(t.start())
            for request, answer in cases:
                with self.subTest(request.hex()):
                    self.assertEqual(t.one_result(request, timeout=20).data, answer)
            last = [x for x in t.frames() if x.ident == TESTER_RX and x.last]
            self.assertEqual(len(last), len(cases) + 1, last)
            self.assertEqual({len(x.data) for x in last}, {8}, last)
        self.run_case({"faults": {"pad_last_frame": "55"}}, {}, body)

    def test_ecu_disconnects_while_idle(self):
        def body(t):
            t.assert_ok(t.start())
            self.assertIn(6113, t.link_acks(timeout=5))
        self.run_case({"faults": {"disconnect_after_ms": 300}}, {}, body)

    def test_no_answer_to_our_disconnect(self):
        def body(t):
            t.assert_ok(t.start())
            self.assertIn(6305, s.error_codes(t.stop()))
        self.run_case({"faults": {"no_disconnect_answer": True}}, {}, body)


class BlockSize15Test(Tp20Test):
    ECU = {"block_size": 15}

    def test_block_size_15_opcodes(self):
        self.assert_ok(self.start())
        request = bytes.fromhex("2EF1") + bytes(200)
        self.one_result(request)
        data = [x for x in self.frames() if x.ident == ECU_RX and x.kind == "data"]
        self.assertEqual([x.opcode for x in data[:15]], [2] * 14 + [0])
        self.assertEqual(tp.blocks(self.frames(), ECU_RX), [15, 15])


class LostAcknowledgementConfirmationTest(Tp20Test):
    """The echo of our block acknowledgement never comes; the ECU takes the
    acknowledgement all the same and sends the answer's last frame, which
    finds the layer still waiting for that confirmation."""
    DEVICE = {"drop_echo": [{"id": "740", "data": "B0", "mask": "F0", "count": 1}]}
    # A long TConf keeps the layer in its wait while the ECU's last frames come.
    PARAMS = {"TCT": 50000, "P3Min": 10, "P2Max": 10000, "BlockSize": 4, "TConf": 5000}

    def test_the_comprimitive_ends_with_the_layers_error_and_the_link_goes_on(self):
        self.assert_ok(self.start())
        got = self.request(bytes.fromhex("2103"), timeout=15.0)
        self.assertEqual(s.results(got), [], got)
        self.assertIn(6401, s.error_codes(got), got)
        # The acknowledgement of the unexpected last frame went out once the
        # confirmation was given up.
        acks = [x for x in self.frames() if x.ident == ECU_RX and x.kind == "ack"]
        self.assertGreaterEqual(len(acks), 2, acks)
        self.assert_ok(self.start())
        self.assertEqual(self.one_result(bytes.fromhex("1A9B")).data[:2], bytes.fromhex("5A9B"))



if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
