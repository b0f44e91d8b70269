"""linkserv_j2534 with an ISO 15765-2 link on the device's CAN channel and a
KWP2000 link on its K-line channel at once: both are served while the other
runs, and between passes the serving loop rests in a waiting read on the
channel whose link has work under way (simulator call trace: a read that
returned a message, with its time-out) instead of polling both."""

import unittest

import isotp_session as s
import kline_session as k
import zvclient as zv

CAN_LINK, KLINE_LINK = 0, 320
LONG = bytes([0x62, 0x01, 0x00]) + bytes((i * 13) & 0xFF for i in range(1021))
KLINE_ANSWER = bytes([0x61, 0x01]) + bytes(range(20))
CAN_PROTOCOL, KLINE_PROTOCOL = 5, 3


def scenario():
    # The CAN ECU answers its short request only after a pause, so that the
    # loop rests before the answer comes.
    services = [s.service(b"\x22\xF1\x90", [{"data": "62 F1 90 01", "delay_ms": 20}]),
                s.service(b"\x22\x01\x00", [LONG])]
    return {"bus": {"bitrate": 500000, "timing": "timed"},
            "ecus": [s.uds_ecu("engine", 0x7E0, 0x7E8, services, block_size=0, stmin=0)],
            "kline_ecus": [k.kwp_ecu(services=[{"request": "21 01", "answers": [k.hexs(KLINE_ANSWER)]},
                                                {"request": "3E", "answers": ["7E"]}])]}


class TwoChannelTest(unittest.TestCase):
    def setUp(self):
        self.s = k.Session(scenario())
        self.addCleanup(self.s.remove)
        self.assertEqual(self.s.open_link(CAN_LINK).code, 0)
        self.assertEqual(self.s.open_link(KLINE_LINK).code, 0)
        got = self.s.cop(KLINE_LINK, b"\x81", cop_type=k.STARTCOMM, timeout=20)
        self.assertEqual(k.error_codes(got), [], got)

    def tearDown(self):
        self.assertEqual(self.s.close(), 0, self.s.server.stderr)

    def one_result(self, link, data, answer, timeout=20):
        got = self.s.cop(link, data, timeout=timeout)
        self.assertEqual(k.error_codes(got), [], got)
        self.assertEqual([m.data for m in k.results(got)], [answer], got)

    def waiting_reads(self, protocol):
        """The messages of `protocol` that reads with a time-out returned, on
        the channel of that protocol."""
        trace = self.s.trace()
        channels = {c["channel"] for c in trace if c.get("call") == "PassThruConnect" and c.get("ret") == 0
                    and c.get("protocol") == protocol}
        return [m for c in trace if c.get("call") == "PassThruReadMsgs" and c.get("channel") in channels
                and c.get("timeout", 0) > 0 for m in c.get("msgs", []) if m.get("protocol") == protocol]

    def test_the_rest_waits_on_the_channel_whose_link_has_work(self):
        for _ in range(5):
            self.one_result(CAN_LINK, b"\x22\xF1\x90", b"\x62\xF1\x90\x01")
        answers = [m for m in self.waiting_reads(CAN_PROTOCOL)
                   if m["data"].upper().startswith("000007E8") and not m.get("rx_status", 0) & 1]
        self.assertTrue(answers, "no CAN answer came through a waiting read while the K-line link was open")
        before = len(self.waiting_reads(KLINE_PROTOCOL))
        for _ in range(3):
            self.one_result(KLINE_LINK, b"\x21\x01", KLINE_ANSWER)
        self.assertGreater(len(self.waiting_reads(KLINE_PROTOCOL)), before,
                           "no K-line message came through a waiting read while the CAN link was open")
        # Every read waits one millisecond at most: a client byte waits no longer.
        self.assertEqual({c["timeout"] for c in self.s.trace() if c.get("call") == "PassThruReadMsgs"} - {0, 1},
                         set())

    def test_each_link_is_served_while_the_other_runs(self):
        # A K-line request and, queued behind each other on the CAN link,
        # three transfers, all sent at once; the answers are told apart by hCop.
        done = {}
        hcops = {}

        def send(link, data):
            hcop = self.s.next_hcop()
            hcops[hcop] = link
            self.s.client.send(zv.comprimitive(link, hcop, data=data, expected=[zv.expected_response(0, 1)]))

        send(KLINE_LINK, b"\x21\x01")
        for _ in range(3):
            send(CAN_LINK, b"\x22\x01\x00")
        results = {hcop: [] for hcop in hcops}
        while len(done) < len(hcops):
            m = self.s.client.recv(30)
            self.assertIsNotNone(m, "no final acknowledgement; results so far %r" % done)
            if m.kind == zv.RESULT and m.hcop in results:
                results[m.hcop].append(m.data)
            elif m.kind == zv.ACK and m.hcop in results and m.code not in (201, 203, 204):
                done[m.hcop] = m.code
        self.assertEqual(set(done.values()), {0}, done)
        for hcop, link in hcops.items():
            self.assertEqual(results[hcop], [KLINE_ANSWER if link == KLINE_LINK else LONG], hcop)


if __name__ == "__main__":
    unittest.main()
