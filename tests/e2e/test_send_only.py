"""A ComPrimitive that expects no response (numReceiveCycles 0) on a TP2.0
or TP1.6 connection, end to end on the real server of this run
(linkserv_j2534 or linkserv_vector): `3E 80`, an application's own tester
present, once and as a repeated ComPrimitive, and KWP2000's `3E 02` that
the ECU answers anyway. Each ends when its request is out, and the
ordinary request after it is answered, with its own answer."""

import time
import unittest

import isotp_session as s
import serverharness as h
import tp16_session as t
import zvclient as zv

TP20_LINK = 200
PERIOD = 2000         # 200 ms, in 100-microsecond units
WAIT = 10.0
READ = bytes.fromhex("1A9B")
ANSWER = bytes.fromhex("5A9B3033")
SERVICES = [
    {"request": "1A 9B", "answers": [s.hexs(ANSWER)]},
    {"request": "3E 80", "answers": []},
    {"request": "3E 02", "answers": ["7E 02"]},   # answered although no answer is asked for
]


def tp20_session(test):
    ecu = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
           "t1": "8A", "t3": "01", "services": SERVICES}
    session = s.Session({"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": [ecu]})
    test.assertEqual(session.open_link(TP20_LINK).code, 0)
    data = session.read_altl(TP20_LINK)[:101 + 72]
    data[0:4] = (10000).to_bytes(4, "big")                 # P2Max 1 s
    data[12:16] = (10).to_bytes(4, "big")                  # P3Min 1 ms
    data[101 + 13:101 + 17] = (50000).to_bytes(4, "big")   # channel test every 5 s
    test.assertEqual(session.write_altl(TP20_LINK, data), [])
    got = session.cop(TP20_LINK, b"", num_send=0, num_recv=0, cop_type=t.STARTCOMM)
    test.assertEqual(s.error_codes(got), [], got)
    return session, TP20_LINK


def tp16_session(test):
    session = s.Session(t.scenario(t.tp16_ecu(services=SERVICES)))
    test.assertEqual(session.open_link(t.TP16_LINK).code, 0)
    test.assertEqual(t.tp16_params(session), [])
    got = t.start(session, t.TP16_LINK)
    test.assertEqual(s.error_codes(got), [], got)
    return session, t.TP16_LINK


class SendOnly(unittest.TestCase):
    def run_cases(self, open_session):
        cases = [("3E 80 once", b"\x3E\x80", 1, [201, 0]),
                 ("3E 80 three times", b"\x3E\x80", 3, [201, 202, 201, 202, 201, 0]),
                 ("3E 02 answered anyway", b"\x3E\x02", 1, [201, 0])]
        for name, request, sends, expected in cases:
            with self.subTest(name):
                self.s, link = open_session(self)
                try:
                    got = self.send_only(link, request, sends)
                    self.assertEqual(got, expected)
                    # The link takes the next request at once and answers it
                    # with its own answer.
                    after = self.s.cop(link, READ, timeout=WAIT)
                    self.assertEqual([m.code for m in after if m.kind == zv.ACK], [201, 0], after)
                    self.assertEqual([m.data for m in s.results(after)], [ANSWER], after)
                finally:
                    code = self.s.close()
                    self.s.remove()
                self.assertEqual(code, 0, self.s.server.stderr)

    def send_only(self, link, request, sends):
        """Runs the ComPrimitive up to its final acknowledgement; what its
        hCop got."""
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(link, hcop, data=request, num_send=sends, num_recv=0,
                                           period=PERIOD if sends > 1 else 0))
        got = []
        deadline = time.monotonic() + WAIT
        while not got or got[-1] != 0:
            m = self.s.client.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                self.fail("waited %.0f s; got %r" % (WAIT, got))
            if m.hcop == hcop and m.kind in (zv.ACK, zv.RESULT):
                got.append(("result", bytes(m.data)) if m.kind == zv.RESULT else m.code)
        return got

    def test_tp20(self):
        self.run_cases(tp20_session)

    def test_tp16(self):
        self.run_cases(tp16_session)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
