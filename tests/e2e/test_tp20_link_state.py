"""TP2.0 link 200 when a ComPrimitive ends before the ECU is done with it,
end to end on the real server of this run (linkserv_j2534 or
linkserv_vector) against the simulator's TP2.0 ECU:

- an answer the ECU still owes to a ComPrimitive that has ended (cancelled
  after its request went out, sent as send-only and answered anyway, or
  ended by its time-out before the ECU's late answer) is taken and dropped
  whole, with the acknowledgements the ECU asks for, and the next request
  gets its own answer; the ECU here finishes what it owes, as real ECUs do;
- a StartComm cancelled during the set-up leaves the link not connected and
  nothing set up, and the next StartComm sets the channel up and reports its
  own outcome;
- a request cancelled while its frames are still going out costs the
  channel, which is closed and reported; StartComm opens a new one;
- a repeated ComPrimitive whose requests the ECU answers after a not-ready
  reply runs exactly its send cycles.
Each table row is one session of its own."""

import unittest

import isotp_session as s
import serverharness as h
import test_tp20 as base
import tp20_pcap as tp
import zvclient as zv

LINK = base.LINK
WAIT = 20.0   # only a failing test waits this long
PARAMS = {"TCT": 50000, "P3Min": 10, "P2Max": 10000, "P2Star": 20000}


def hexb(text):
    return bytes.fromhex(text)


class Link:
    """One session on link 200 with its own ECU."""

    def __init__(self, test, services, ecu_extra=None, params=None):
        self.test = test
        self.t = base.Tp20Test("run")
        self.s = s.Session(base.scenario(base.ecu(services, **(ecu_extra or {}))), pcap=True)
        self.t.s = self.s
        self.link_reports = []
        try:
            test.assertEqual(self.s.open_link(LINK).code, 0)
            self.t.set_params(**dict(PARAMS, **(params or {})))
        except BaseException:
            self.close()
            raise

    def close(self):
        code = self.s.close()
        self.s.remove()
        self.test.assertEqual(code, 0, self.s.server.stderr)

    def send(self, data, **kw):
        hcop = self.s.next_hcop()
        kw.setdefault("expected", [zv.expected_response(0, 1)])
        self.s.client.send(zv.comprimitive(LINK, hcop, data=data, **kw))
        return hcop

    def until(self, hcop, code, timeout=WAIT):
        """What `hcop` gets up to its acknowledgement `code`: acknowledgement
        codes and result data, in order; the link's own reports are kept."""
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == code,
                                       timeout=timeout, keep=lambda m: m.kind in (zv.ACK, zv.RESULT))
        self.link_reports += [m.code for m in got if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK]
        return [bytes(m.data) if m.kind == zv.RESULT else m.code for m in got if m.hcop == hcop]

    def cop(self, data, timeout=WAIT, **kw):
        return self.until(self.send(data, **kw), 0, timeout=timeout)

    def start(self, **kw):
        return self.cop(b"", num_send=0, num_recv=0, cop_type=base.STARTCOMM, **kw)

    def cancel(self, hcop):
        self.s.client.send(zv.control(LINK, 0x81, hcop))
        got = self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER,
                                       keep=lambda m: m.kind in (zv.ACK, zv.CONTROL_ANSWER))
        self.link_reports += [m.code for m in got if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK]
        self.test.assertEqual(got[-1].value, 0, got)

    def frames(self):
        return self.t.frames()

    def read(self, predicate, timeout=10.0):
        """Waits until the server has read a frame from the bus for which
        `predicate(identifier, data)` holds."""
        return h.wait_until(lambda: any(predicate(i, d) for i, d in self.s.frames_read()), timeout=timeout)


def ecu_data(data):
    """A data frame of the ECU's (identifier 300)."""
    return lambda i, d: i == base.TESTER_RX and d and d[0] & 0xC0 == 0 and data in d


# ---- an answer owed to a ComPrimitive that has ended ---------------------------------

# The late answers leave the cancel time to come first on a loaded machine.
OWED_SERVICES = [
    base.svc("22 F1 90", [{"data": "62 F1 90 AA BB", "delay_ms": 250}]),
    base.svc("22 F1 92", ["7F 22 78", {"data": "62 F1 92 EE", "delay_ms": 300}]),
    base.svc("22 F1 91", ["62 F1 91 CC DD"]),
    base.svc("3E 80", ["7E 80"]),
    base.svc("3E 81", [{"data": "7E 81", "delay_ms": 30}]),
    base.svc("21 01", [{"data": "61 01", "repeat": 1200}]),
    # 1.5 s late (P2max 1 s), in blocks that ask for acknowledgements.
    base.svc("21 F1", [{"data": "61 F1", "repeat": 200, "delay_ms": 1500}]),
]
LONG_ANSWER = hexb("6101") * 600


def cancelled_after_start(link, request):
    hcop = link.send(request)
    link.test.assertEqual(link.until(hcop, 201), [201])
    link.cancel(hcop)


def cancelled_after_pending(link, request):
    hcop = link.send(request)
    link.test.assertTrue(link.read(ecu_data(hexb("7F2278"))))
    link.cancel(hcop)


def late_after_its_time_out(link, request):
    got = link.cop(request)
    link.test.assertEqual([c for c in got if not isinstance(c, int)], [], got)
    # The late answer has begun: the next request goes out now.
    link.test.assertTrue(link.read(ecu_data(hexb("61F161F1"))))


def send_only(link, request):
    link.test.assertEqual(link.cop(request, num_recv=0), [201, 0])


class OwedAnswer(unittest.TestCase):
    # name, what the ECU does, how the first ComPrimitive ends, the next request, its answer
    ROWS = [
        ("cancelled after its 201, the ECU finishes its late answer", {"finish_answers": True},
         lambda link: cancelled_after_start(link, hexb("22F190")), hexb("22F191"), hexb("62F191CCDD")),
        ("cancelled after a response pending, the final answer comes", {"finish_answers": True},
         lambda link: cancelled_after_pending(link, hexb("22F192")), hexb("22F191"), hexb("62F191CCDD")),
        ("send-only 3E 80 answered at once, a multi-frame answer next", {},
         lambda link: send_only(link, hexb("3E80")), hexb("2101"), LONG_ANSWER),
        ("send-only 3E 81 answered late, the ECU finishes it", {"finish_answers": True},
         lambda link: send_only(link, hexb("3E81")), hexb("2101"), LONG_ANSWER),
        ("ended by its time-out, its long answer comes while the link is idle", {},
         lambda link: late_after_its_time_out(link, hexb("21F1")), hexb("22F191"), hexb("62F191CCDD")),
    ]

    def test_the_next_request_gets_its_own_answer(self):
        for name, ecu_extra, first, request, answer in self.ROWS:
            with self.subTest(name):
                link = Link(self, OWED_SERVICES, ecu_extra)
                try:
                    self.assertEqual(link.start(), [201, 0])
                    first(link)
                    self.assertEqual(link.cop(request, timeout=WAIT), [201, answer, 0])
                    # The link goes on: the request after it is answered too.
                    self.assertEqual(link.cop(hexb("22F191")), [201, hexb("62F191CCDD"), 0])
                    self.assertEqual(link.link_reports, [])
                    self.assertEqual([x for x in link.frames() if x.kind == "disconnect"], [])
                finally:
                    link.close()


# ---- a StartComm cancelled during the set-up --------------------------------------------

SERVICES = [base.svc("1A 9B", ["5A 9B 30 33"]), base.svc("21 03", ["61 03 01 02"]),
            base.svc("21 02", ["61 02 AA"])]


def setups(link):
    return len([x for x in link.frames() if x.kind == "setup"])


def SETUP_SENT(i, d):
    return i == base.SETUP_REQ and len(d) == 7 and d[1] == 0xC0


def PARAMS_SENT(i, d):
    return i == base.ECU_RX and len(d) == 6 and d[0] == 0xA0


class CancelledStartComm(unittest.TestCase):
    # name, what the ECU does, the frame of the set-up the cancel waits for,
    # the next StartComm's codes, whether requests are answered after it
    ROWS = [
        ("the ECU ignores the first set-up, then answers", {"faults": {"silent_setups": 1}}, SETUP_SENT,
         [201, 0], True),
        ("the ECU never answers a set-up", {"faults": {"no_setup_answer": True}}, SETUP_SENT,
         [201, 6000, 0], False),
        ("the ECU opens the channel, ignores the parameter request", {"faults": {"no_param_answer": True}},
         PARAMS_SENT, [201, 6000, 0], False),
    ]

    def test_the_link_is_not_connected_and_the_next_startcomm_sets_up(self):
        for name, ecu_extra, under_way, outcome, answered in self.ROWS:
            with self.subTest(name):
                # Two seconds between set-up attempts: the cancel comes while
                # the layer waits for the ECU's answer.
                link = Link(self, SERVICES, ecu_extra, {"MNTC": 2, "TSetup": 20000})
                try:
                    hcop = link.send(b"", num_send=0, num_recv=0, cop_type=base.STARTCOMM)
                    self.assertEqual(link.until(hcop, 201), [201])
                    self.assertTrue(h.wait_until(
                        lambda: any(under_way(i, d) for i, d in link.s.written_frames()), timeout=10))
                    link.cancel(hcop)
                    # Not connected: a request is refused at once.
                    self.assertEqual([c for c in link.cop(hexb("1A9B")) if c != 201], [310, 0])
                    if under_way is PARAMS_SENT:
                        # The ECU had opened its side: the channel is cleared down.
                        self.assertTrue(h.wait_until(
                            lambda: any(x.kind == "disconnect" and x.ident == base.ECU_RX for x in link.frames()),
                            timeout=10), link.frames())
                    before = setups(link)
                    self.assertEqual(link.start(timeout=WAIT), outcome)
                    self.assertGreater(setups(link), before)
                    for request, answer in ((hexb("1A9B"), hexb("5A9B3033")), (hexb("2103"), hexb("61030102"))):
                        got = link.cop(request)
                        if answered:
                            self.assertEqual(got, [201, answer, 0])
                        else:
                            self.assertEqual([c for c in got if c != 201], [310, 0], got)
                finally:
                    link.close()


# ---- a cancel while a long request goes out ------------------------------------------------

class CancelledWhileSending(unittest.TestCase):
    def test_the_channel_is_closed_and_reported_and_startcomm_opens_a_new_one(self):
        services = SERVICES + [base.svc("2E F1", ["6E F1"], prefix=True)]
        link = Link(self, services, {"ack_delay_ms": 40})
        try:
            self.assertEqual(link.start(), [201, 0])
            request = hexb("2EF1") + bytes((i * 5 + 1) & 0xFF for i in range(998))
            hcop = link.send(request)
            self.assertEqual(link.until(hcop, 201), [201])
            # In the middle of the request: the ECU has acknowledged a block.
            self.assertTrue(link.read(lambda i, d: i == base.TESTER_RX and len(d) == 1 and d[0] & 0xF0 == 0xB0))
            link.cancel(hcop)
            # The ECU has the request only in part: the channel cannot carry
            # another one. It is cleared down and its loss reported; the next
            # request is refused, never sent under the cut one's numbering.
            got = link.cop(hexb("2102"))
            self.assertEqual([c for c in got if c != 201], [310, 0], got)
            if 6401 not in link.link_reports:
                link.until(zv.HCOP_LINK, 6401, timeout=5)
            self.assertTrue(h.wait_until(
                lambda: any(x.kind == "disconnect" and x.ident == base.ECU_RX for x in link.frames()), timeout=10))
            self.assertEqual(link.start(), [201, 0])
            self.assertEqual(link.cop(hexb("2102")), [201, hexb("6102AA"), 0])
        finally:
            link.close()


# ---- the ECU clears the channel right behind its answer ---------------------------------

RESET = hexb("1101")
ECU_DISCONNECT = 6113    # the link's report of the ECU's disconnect


def answer_of(frames):
    """An answer to 11 01 that takes `frames` data frames (two length bytes
    and up to seven bytes a frame)."""
    size = {1: 2, 2: 10, 5: 30}[frames]
    return hexb("5101") + bytes((i * 3 + 1) & 0xFF for i in range(size - 2))


def cleared_services(frames, how):
    return [base.svc("11 01", [dict({"data": answer_of(frames).hex(" ")}, **how)]),
            base.svc("21 02", ["61 02 AA"])]


def plain_startcomm(link):
    return link.start()


def startcomm_with_request(link):
    return link.cop(hexb("2102"), num_send=1, num_recv=1, cop_type=base.STARTCOMM)


class ClearedBehindAnswer(unittest.TestCase):
    """An ECU that ends the channel when it has answered (a reset, the end
    of a session) sends its disconnect right behind the answer's last frame,
    before the tester has acknowledged it. The answer is the request's; then
    the link says the connection is gone, as it does when the disconnect
    comes after the acknowledgement (the control), the next request gets an
    error code, and StartComm sets the channel up again."""
    # name, the answer's data frames, when the ECU clears the channel
    ROWS = [
        ("one frame, disconnect right behind it", 1, {"disconnect_behind": True}),
        ("two frames, disconnect right behind them", 2, {"disconnect_behind": True}),
        ("five frames, disconnect right behind them", 5, {"disconnect_behind": True}),
        ("one frame, disconnect 10 ms after the acknowledgement (control)", 1, {"disconnect_after_ack_ms": 10}),
    ]
    # name, the StartComm after the loss and what it brings before its 0
    STARTS = [
        ("StartComm without a request", plain_startcomm, [201]),
        ("StartComm with one send cycle", startcomm_with_request, [201, hexb("6102AA")]),
    ]

    def test_the_link_reports_the_loss_and_startcomm_sets_up_again(self):
        for name, frames, how in self.ROWS:
            for start_name, start, started in self.STARTS:
                with self.subTest(name + ", " + start_name):
                    link = Link(self, cleared_services(frames, how))
                    try:
                        self.assertEqual(link.start(), [201, 0])
                        self.assertEqual(link.cop(RESET), [201, answer_of(frames), 0])
                        if ECU_DISCONNECT not in link.link_reports:
                            link.until(zv.HCOP_LINK, ECU_DISCONNECT, timeout=5)
                        self.assertEqual(link.link_reports.count(ECU_DISCONNECT), 1, link.link_reports)
                        # Not connected: the request is refused with the code of a closed link.
                        got = link.cop(hexb("2102"))
                        self.assertEqual([c for c in got if c != 201], [310, 0], got)
                        before = setups(link)
                        self.assertEqual(start(link), started + [0])
                        self.assertEqual(setups(link), before + 1, link.frames())
                        self.assertEqual(link.cop(hexb("2102")), [201, hexb("6102AA"), 0])
                    finally:
                        link.close()


# ---- a repeated ComPrimitive answered after a not-ready reply ------------------------------

class CyclesAfterNotReady(unittest.TestCase):
    # name, the ECU's faults, receive cycles, what one cycle brings
    ROWS = [
        ("answer after a not-ready reply", {"not_ready": 1}, 1, [201, hexb("5A9B3033")]),
        ("send-only after a not-ready reply", {"not_ready": 1}, 0, [201]),
    ]

    def test_every_cycle_counts_once(self):
        for name, faults, num_recv, cycle in self.ROWS:
            with self.subTest(name):
                link = Link(self, SERVICES, {"faults": faults, "not_ready_ms": 5}, {"TWait": 2000})
                try:
                    self.assertEqual(link.start(), [201, 0])
                    got = link.cop(hexb("1A9B"), num_send=3, num_recv=num_recv, period=2000, timeout=WAIT)
                    self.assertEqual(got, cycle + [202] + cycle + [202] + cycle + [0])
                    sent = [x for x in tp.messages(link.frames(), base.ECU_RX) if x == hexb("1A9B")]
                    self.assertEqual(len(sent), 3)
                finally:
                    link.close()


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
