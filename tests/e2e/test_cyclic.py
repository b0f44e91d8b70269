"""Repeated (cyclic) ComPrimitives beside other ComPrimitives of the same
link, end to end on the real server of this run (linkserv_j2534 or
linkserv_vector) over ISO 15765-2, TP2.0 and TP1.6 links: an ordinary
request between two cycles, an endless cycle with an ordinary request and
a cancel, two cyclic ComPrimitives at once. Every acknowledgement and
result of each ComPrimitive is judged, and the simulator's capture says
how often each request went out. Nothing depends on the period being kept
to the millisecond: the ordinary request is sent once the first cycle is
over, and the counts come from the capture of the finished session."""

import time
import unittest

import isotp_session as s
import serverharness as h
import tp16_pcap as cap
import tp16_session as t
import tp20_pcap as tp
import zvclient as zv

STARTCOMM = 1
PERIOD = 3000         # 300 ms, in 100-microsecond units
SHORT_PERIOD = 2000   # 200 ms
WAIT = 10.0           # seconds for what the server owes; only a failing test waits this long


def request(did):
    return bytes([0x22, 0xF1, did])


def answer(did):
    return bytes([0x62, 0xF1, did, 0x01])


# One request and answer per ComPrimitive of the table.
DIDS = range(0x90, 0x96)


class IsoLink:
    LINK = 0

    def scenario(self):
        services = [s.service(request(d), [answer(d)]) for d in DIDS]
        return {"bus": {"bitrate": 500000, "timing": "instant"},
                "ecus": [s.uds_ecu("engine", 0x7E0, 0x7E8, services, padding="AA")]}

    def prepare(self, test, session):
        pass

    def requests_sent(self, session):
        sent = [d for _, i, d in cap.read_frames(session.pcap_path) if i == 0x7E0]
        return [bytes(d[1:1 + d[0]]) for d in sent if d and d[0] >> 4 == 0]


class Tp20Link:
    LINK = 200
    A101_LENGTH = 101

    def scenario(self):
        services = [{"request": s.hexs(request(d)), "answers": [s.hexs(answer(d))]} for d in DIDS]
        ecu = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740",
               "block_size": 15, "t1": "8A", "t3": "01", "services": services}
        return {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": [ecu]}

    def prepare(self, test, session):
        data = session.read_altl(self.LINK)[:self.A101_LENGTH + 72]
        data[0:4] = (10000).to_bytes(4, "big")                 # P2Max 1 s
        data[12:16] = (10).to_bytes(4, "big")                  # P3Min 1 ms
        tct = self.A101_LENGTH + 13
        data[tct:tct + 4] = (50000).to_bytes(4, "big")         # channel test every 5 s
        test.assertEqual(session.write_altl(self.LINK, data), [])
        got = session.cop(self.LINK, b"", num_send=0, num_recv=0, cop_type=STARTCOMM)
        test.assertEqual(s.error_codes(got), [], got)

    def requests_sent(self, session):
        return tp.messages(tp.decode(session.pcap_path), 0x740)


class Tp16Link:
    LINK = t.TP16_LINK

    def scenario(self):
        ecu = t.tp16_ecu()
        ecu["services"] = [{"request": s.hexs(request(d)), "answers": [s.hexs(answer(d))]} for d in DIDS]
        return t.scenario(ecu)

    def prepare(self, test, session):
        test.assertEqual(t.tp16_params(session), [])
        got = t.start(session, self.LINK)
        test.assertEqual(s.error_codes(got), [], got)

    def requests_sent(self, session):
        return [cap.kwp_body(m.data) for m in cap.messages(cap.read_frames(session.pcap_path), 0x301)
                if len(m.data) > 2]


class CyclicBesideOthers(unittest.TestCase):
    """One session per link type runs the three cases one after the other;
    each case has requests of its own, so the capture tells them apart."""

    def setUp(self):
        self.sends = {}   # request's DID -> the numbers of sends that are right

    def run_link(self, kind):
        self.kind = kind
        self.s = s.Session(kind.scenario(), pcap=True)
        self.of = {}
        try:
            self.assertEqual(self.s.open_link(kind.LINK).code, 0)
            kind.prepare(self, self.s)
            with self.subTest(case="ordinary request between two cycles"):
                self.ordinary_between_cycles()
            with self.subTest(case="endless cycle, an ordinary request, a cancel"):
                self.endless_until_cancelled()
            with self.subTest(case="two cyclic ComPrimitives of 2 and 5 cycles"):
                self.two_cyclic()
        finally:
            code = self.s.close()
        self.assertEqual(code, 0, self.s.server.stderr)
        sent = kind.requests_sent(self.s)
        self.s.remove()
        for did, times in self.sends.items():
            self.assertIn(sent.count(request(did)), times, "request 22 F1 %02X: %r" % (did, sent))

    # ---- the client's side -------------------------------------------------
    def send(self, did, num_send, period=0):
        hcop = self.s.next_hcop()
        self.of[hcop] = []
        self.s.client.send(zv.comprimitive(self.kind.LINK, hcop, data=request(did), num_send=num_send,
                                           num_recv=1, period=period, expected=[zv.expected_response(0, 1)]))
        return hcop

    def take(self, m):
        if m.kind in (zv.ACK, zv.RESULT) and m.hcop in self.of:
            self.of[m.hcop].append(("result", bytes(m.data)) if m.kind == zv.RESULT else m.code)
        return m

    def until(self, done, timeout=WAIT):
        """Reads the server's messages until `done()` holds."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            m = self.s.client.recv(max(0.0, left))
            if m is None:
                self.fail("waited %.0f s; got %r" % (timeout, self.of))
            self.take(m)

    def codes(self, hcop, code):
        return self.of[hcop].count(code)

    def ended(self, hcop):
        return bool(self.of[hcop]) and self.of[hcop][-1] == 0

    def cycles(self, did, n):
        """What a ComPrimitive of n cycles gets: 201 and its result in every
        cycle, 202 between the cycles and the final 0 after the last."""
        out = []
        for i in range(n):
            out += [201, ("result", answer(did)), 202 if i + 1 < n else 0]
        return out

    def cancel(self, hcop):
        """Cancels `hcop` (control 0x81); its answer value."""
        self.s.client.send(zv.control(self.kind.LINK, 0x81, hcop))
        while True:
            m = self.s.client.recv(WAIT)
            if m is None:
                self.fail("no answer to the cancel; got %r" % self.of)
            if m.kind == zv.CONTROL_ANSWER:
                return m.value
            self.take(m)

    # ---- the cases ---------------------------------------------------------
    def ordinary_between_cycles(self):
        cyclic = self.send(0x90, 3, PERIOD)
        self.until(lambda: self.codes(cyclic, 202) == 1)
        ordinary = self.send(0x91, 1)
        self.until(lambda: self.ended(cyclic) and self.ended(ordinary))
        self.assertEqual(self.of[cyclic], self.cycles(0x90, 3))
        self.assertEqual(self.of[ordinary], self.cycles(0x91, 1))
        self.sends.update({0x90: (3,), 0x91: (1,)})

    def endless_until_cancelled(self):
        cyclic = self.send(0x92, -1, PERIOD)
        self.until(lambda: self.codes(cyclic, 202) == 1)
        ordinary = self.send(0x93, 1)
        self.until(lambda: self.ended(ordinary))
        after = self.codes(cyclic, 202)
        self.until(lambda: self.codes(cyclic, 202) == after + 2)
        self.assertEqual(self.cancel(cyclic), 0)
        # A barrier: the link serves the next ComPrimitive, and a cycle still
        # due (which would be wrong) would have gone out by the end of the pause.
        barrier = self.send(0x93, 1)
        self.until(lambda: self.ended(barrier))
        time.sleep(2 * PERIOD / 10000)
        self.drain()
        got = self.of[cyclic]
        done = self.codes(cyclic, 202)
        self.assertGreaterEqual(done, 3, got)
        # Cancelled between two cycles, or while a cycle was under way.
        self.assertIn(got, (self.cycles(0x92, done + 1)[:3 * done], self.cycles(0x92, done + 1)[:3 * done + 1]))
        self.assertEqual(self.of[ordinary], self.cycles(0x93, 1))
        self.assertEqual(self.of[barrier], self.cycles(0x93, 1))
        # Every 201 stands for one request, except that a cycle cancelled
        # right after its start may not have reached the bus.
        started = self.codes(cyclic, 201)
        self.sends.update({0x92: (started,) if started == done else (started, done), 0x93: (2,)})

    def two_cyclic(self):
        two = self.send(0x94, 2, SHORT_PERIOD)
        five = self.send(0x95, 5, SHORT_PERIOD)
        self.until(lambda: self.ended(two) and self.ended(five))
        self.assertEqual(self.of[two], self.cycles(0x94, 2))
        self.assertEqual(self.of[five], self.cycles(0x95, 5))
        self.sends.update({0x94: (2,), 0x95: (5,)})

    def drain(self):
        """Takes what the server has sent so far."""
        while True:
            m = self.s.client.recv(0.05)
            if m is None:
                return
            self.take(m)

    # ---- the link types ----------------------------------------------------
    def test_iso15765(self):
        self.run_link(IsoLink())

    def test_tp20(self):
        self.run_link(Tp20Link())

    def test_tp16(self):
        self.run_link(Tp16Link())


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
