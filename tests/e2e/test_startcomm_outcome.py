"""Every StartComm ends with its set-up's outcome, and every cycle of a
repeated ComPrimitive with its own code, end to end on the real server of
this run (linkserv_j2534 or linkserv_vector; the K-line rows on
linkserv_j2534 only).

First the faults as a client met them: a TP2.0 or TP1.6 StartComm without
data and with send cycles 1 on a vehicle without such an ECU, a KWP2000
K-line StartComm without receive cycles and no K-line ECU, and a TP1.6 and
KW1281-on-TP1.6 cyclic ComPrimitive whose ECU leaves one request
unanswered. Then one table over every connection link type x send cycles
0/1 x receive cycles 0/1 x ECU present / absent / refusing, each row
holding the whole sequence of acknowledgements the StartComm's hCop and the
link get; and one cyclic row per link type with one cycle unanswered.

Each link type runs on one server start: its scenario holds an ECU that
answers, one that refuses (or falls silent after its initialisation), and
the link's ComParams name the ECU of the row (an address where none
answers for "absent")."""

import time
import unittest

import isotp_session as s
import kline_session as k
import serverharness as h
import tp16_session as t
import zvclient as zv

STARTCOMM, STOPCOMM, SENDRECV = 1, 2, 4
WAIT = 20.0            # seconds for what the server owes; only a failing test waits this long
QUIET = 0.3            # after the final acknowledgement nothing more may come for the hCop
LINK_REPORT = "link"   # marks an acknowledgement of the link itself (hCop FFFFFFFE)


def collect(session, hcop, timeout=WAIT):
    """Every acknowledgement and result of `hcop`, and the link's own
    acknowledgements, up to the final acknowledgement of `hcop`, then a
    short quiet time in which nothing more may come for it."""
    got = []
    deadline = time.monotonic() + timeout
    done = False
    while not done:
        m = session.client.recv(max(0.0, deadline - time.monotonic()))
        if m is None:
            raise AssertionError("waited %.0f s; got %r" % (timeout, got))
        done = take(got, m, hcop)
    end = time.monotonic() + QUIET
    while time.monotonic() < end:
        m = session.client.recv(max(0.0, end - time.monotonic()))
        if m is not None:
            take(got, m, hcop)
    return got


def take(got, m, hcop):
    if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK:
        got.append((LINK_REPORT, m.code))
    elif m.kind == zv.ACK and m.hcop == hcop:
        got.append(m.code)
        return m.code == 0
    elif m.kind == zv.RESULT and m.hcop == hcop:
        got.append(("result", bytes(m.data)))
    return False


def start_comm(session, link, num_send, num_recv, data=b""):
    if link == KWP_LINK:
        data = data or b"\x81"   # StartCommunication: a fast initialisation sends it
    hcop = session.next_hcop()
    session.client.send(zv.comprimitive(link, hcop, data=data, num_send=num_send, num_recv=num_recv,
                                        cop_type=STARTCOMM, expected=[zv.expected_response(0, 1)]))
    return collect(session, hcop)


def run_cyclic(session, link, data, cycles=3, period=1500):
    hcop = session.next_hcop()
    session.client.send(zv.comprimitive(link, hcop, data=data, num_send=cycles, num_recv=1, period=period,
                                        expected=[zv.expected_response(0, 1)]))
    got = collect(session, hcop)
    return [x for x in got if not isinstance(x, tuple) or x[0] != LINK_REPORT]


def shape(got):
    """The sequence with each result as "result"."""
    return ["result" if isinstance(x, tuple) and x[0] == "result" else x for x in got]


def put(data, offset, width, value):
    data[offset:offset + width] = value.to_bytes(width, "big")


# ---- TP2.0 ------------------------------------------------------------------
TP20_LINK = 200
TP20_SERVICES = [{"request": "21 01", "answers": ["61 01 AA"]}]


def tp20_ecu(address, **faults):
    e = {"name": "tp20-%d" % address, "protocol": "tp20", "address": address, "receive_id": "7%d0" % (3 + address),
         "block_size": 15, "t1": "8A", "t3": "01", "services": TP20_SERVICES}
    if faults:
        e["faults"] = faults
    return e


def tp20_params(session, address):
    """Short set-up waits; the ECU of the row by its address."""
    data = session.read_altl(TP20_LINK)[:101 + 72]
    put(data, 0, 4, 10000)              # P2Max 1 s
    put(data, 101 + 4, 1, address)      # CPM_XQTP_DestAddr
    put(data, 101 + 13, 4, 50000)       # channel test every 5 s
    return session.write_altl(TP20_LINK, data)


# ---- TP1.6 and KW1281 on TP1.6 ------------------------------------------------
def tp16_params(session, address):
    return t.tp16_params(session, dest=(t.A101 + 38, "B", address), five=(t.A101 + 30, "B", address))


def kw_params(session, address):
    return t.kw_params(session, dest=(t.K63 + 18, "B", address), five=(t.K63 + 0, "B", address))


# ---- K-line ------------------------------------------------------------------
KWP_LINK, KW1281_LINK = 320, 386


def kwp_params(session, target):
    data = session.read_altl(KWP_LINK)
    put(data, k.A163_P2MAX, 4, 3000)    # 300 ms
    put(data, k.K88 + 17, 1, target)    # CP_PhysReqTargetAddr
    return session.write_altl(KWP_LINK, data)


def kw1281_params(session, address):
    return session.write_altl(KW1281_LINK, k.w102({k.W_5BAUD_ADDRESS: bytes([address]),
                                                  k.W_INIT_BLOCK_TIMEOUT: (5000).to_bytes(4, "big")}))


class LinkType:
    """One connection link type: its scenario, how its ComParams name the
    ECU of a row, what a StartComm gets from each ECU and how its
    connection is ended again."""

    kline = False

    def __init__(self, name, link, scenario, params, who, outcome, urid=None, kline=False, stop_send=0):
        self.name, self.link, self.scenario, self.params = name, link, scenario, params
        self.who, self.outcome, self.urid, self.kline, self.stop_send = who, outcome, urid, kline, stop_send


LINK_TYPES = [
    LinkType("TP2.0", TP20_LINK,
             {"bus": {"bitrate": 500000, "timing": "instant"},
              "ecus": [tp20_ecu(1), tp20_ecu(2, refuse_setup="D6")]},
             tp20_params, {"present": 1, "refusing": 2, "absent": 5},
             {"present": [201, 0], "refusing": [201, 6002, 0], "absent": [201, 6000, 0]}),
    LinkType("TP1.6", t.TP16_LINK,
             t.scenario(t.tp16_ecu("tp16-1", address=1, five_baud_address=1),
                        t.tp16_ecu("tp16-2", address=2, five_baud_address=2, faults={"refuse_setup": True})),
             tp16_params, {"present": 1, "refusing": 2, "absent": 5},
             {"present": [201, "result", 0], "refusing": [201, (LINK_REPORT, 361), 2000, 0],
              "absent": [201, (LINK_REPORT, 361), 2000, 0]}),
    LinkType("KW1281 on TP1.6", t.KW_LINK,
             t.scenario(t.kw_ecu("kw-1", address=1, five_baud_address=1),
                        t.kw_ecu("kw-2", address=2, five_baud_address=2, faults={"refuse_setup": True})),
             kw_params, {"present": 1, "refusing": 2, "absent": 5},
             {"present": [201, "result", 0], "refusing": [201, (LINK_REPORT, 361), 3002, 0],
              "absent": [201, (LINK_REPORT, 361), 3000, 0]},
             urid=t.kw_urid(), stop_send=1),
    LinkType("KWP2000 on K-line", KWP_LINK,
             k.scenario(k.kwp_ecu(address=1)),
             kwp_params, {"present": 0x10, "absent": 0x12},
             {"present": [201, "result", 0], "absent": [201, (LINK_REPORT, 361), 4201, 0]}, kline=True),
    LinkType("KWP2000 on K-line, the ECU answers no valid frame", KWP_LINK,
             k.scenario(k.kwp_ecu(address=1, faults={"broken_checksum": True})),
             kwp_params, {"refusing": 0x10}, {"refusing": [201, (LINK_REPORT, 361), 4201, 0]}, kline=True),
    LinkType("KW1281 on K-line", KW1281_LINK,
             k.scenario(k.kw1281_ecu(address=1, identification=["F6 30 31"]),
                        k.kw1281_ecu("kw1281-silent", address=2, faults={"silent_after_init": True})),
             kw1281_params, {"present": 1, "refusing": 2, "absent": 5},
             {"present": [201, "result", 0], "refusing": [201, (LINK_REPORT, 361), 1005, 0],
              "absent": [201, (LINK_REPORT, 361), 1001, 0]}, kline=True, stop_send=1),
]


class StartCommOutcome(unittest.TestCase):
    def session(self, scenario, kline):
        self.s = (k.Session if kline else s.Session)(scenario)

    def tearDown(self):
        if getattr(self, "s", None) is None:
            return
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def open(self, lt, who):
        self.assertEqual(self.s.open_link(lt.link).code, 0)
        if lt.urid is not None:
            self.assertEqual(self.s.set_urids(lt.link, [lt.urid]), [])
        self.assertEqual(lt.params(self.s, lt.who[who]), [])

    def test_table(self):
        for lt in LINK_TYPES:
            if lt.kline and h.SERVER != "j2534":
                continue
            with self.subTest(lt.name):
                self.link_type(lt)

    def test_with_a_request(self):
        """A StartComm that brings a request: with send cycles 1 the request
        goes out once the connection is up and its answer is the result;
        a set-up that fails ends the StartComm with its code all the same."""
        requests = {TP20_LINK: bytes.fromhex("2101"), t.TP16_LINK: bytes.fromhex("1A9B")}
        expect = {("present", 0): [201, "result", 0], ("present", 1): [201, "result", 0]}
        for lt in LINK_TYPES[:2]:
            with self.subTest(lt.name):
                self.session(lt.scenario, False)
                for who in ("present", "absent"):
                    for num_send in (0, 1):
                        with self.subTest(lt.name, who=who, num_send=num_send):
                            self.open(lt, who)
                            try:
                                got = shape(start_comm(self.s, lt.link, num_send, 1, data=requests[lt.link]))
                            finally:
                                self.s.close_link(lt.link)
                            want = expect.get((who, num_send), lt.outcome[who])
                            if lt.link == TP20_LINK and (who, num_send) == ("present", 0):
                                want = [201, 0]  # TP2.0 brings no answer to the set-up itself
                            self.assertEqual(got, want)
                code = self.s.close()
                self.s.remove()
                self.s = None
                self.assertEqual(code, 0)

    def link_type(self, lt):
        self.session(lt.scenario, lt.kline)
        try:
            for who in lt.who:
                for num_send in (0, 1):
                    for num_recv in (0, 1):
                        with self.subTest(lt.name, who=who, num_send=num_send, num_recv=num_recv):
                            self.row(lt, who, num_send, num_recv)
        finally:
            code = self.s.close()
            self.s.remove()
            self.s = None
            self.assertEqual(code, 0)

    def row(self, lt, who, num_send, num_recv):
        self.open(lt, who)
        try:
            got = start_comm(self.s, lt.link, num_send, num_recv)
            self.assertEqual(shape(got), lt.outcome[who])
        finally:
            self.s.close_link(lt.link)


NO_ECU = {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": []}


class AsAClientMetIt(unittest.TestCase):
    """The StartComms of the report, on a vehicle without an ECU of the
    link's protocol, at the link's built-in ComParams but short set-up
    waits where the report names none."""

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def test_tp20_send_cycles_1(self):
        self.s = s.Session(NO_ECU)
        self.assertEqual(self.s.open_link(TP20_LINK).code, 0)
        for num_recv in (0, 1):
            self.assertEqual(start_comm(self.s, TP20_LINK, 1, num_recv), [201, 6000, 0])

    def test_tp16_send_cycles_1(self):
        self.s = s.Session(NO_ECU)
        self.assertEqual(self.s.open_link(t.TP16_LINK).code, 0)
        for num_recv in (0, 1):
            self.assertEqual(start_comm(self.s, t.TP16_LINK, 1, num_recv), [201, (LINK_REPORT, 361), 2000, 0])

    @h.only("j2534")
    def test_kwp2000_kline_without_receive_cycles(self):
        # Link 320 at its defaults, no K-line ECU.
        self.s = k.Session(k.scenario())
        self.assertEqual(self.s.open_link(KWP_LINK).code, 0)
        for data in (b"", b"\x81"):
            hcop = self.s.next_hcop()
            self.s.client.send(zv.comprimitive(KWP_LINK, hcop, data=data, num_send=1, num_recv=0,
                                               cop_type=STARTCOMM))
            self.assertEqual(collect(self.s, hcop), [201, (LINK_REPORT, 361), 4201, 0])


def cycle_ends(got):
    """Splits a repeated ComPrimitive's sequence into its cycles, each up to
    its 202 or the final 0."""
    cycles, cycle = [], []
    for x in got:
        cycle.append(x)
        if x in (202, 0):
            cycles.append(cycle)
            cycle = []
    return cycles, cycle


class CycleUnanswered(unittest.TestCase):
    """A repeated ComPrimitive of three cycles whose ECU leaves a request
    unanswered: that cycle ends with its error code and is one of the three;
    every cycle ends with a result or an error code, and none runs beyond
    the third. One row per connection link type; the TP1.6 and KW1281-on-TP1.6
    rows as the report had them (the ECU's `no_answer`)."""

    def kw_tp16(address):
        def prepare(session):
            assert session.set_urids(t.KW_LINK, [t.kw_urid()]) == []
            assert kw_params(session, address) == []
        return prepare

    def params(set_params, who):
        def prepare(session):
            assert set_params(session, who) == []
        return prepare

    CASES = [
        # name, link, scenario, prepare, StartComm send cycles, request, the unanswered cycle's code, K-line
        ("TP2.0, the second request", TP20_LINK,
         {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": [tp20_ecu(1, no_answer=2)]},
         params(tp20_params, 1), 0, bytes.fromhex("2101"), 307, False),
        ("TP1.6, the second request", t.TP16_LINK, t.scenario(t.tp16_ecu(faults={"no_answer": 2})), None, 0,
         bytes.fromhex("1A9B"), 2202, False),
        ("KW1281 on TP1.6, the first request", t.KW_LINK,
         t.scenario(t.kw_ecu(address=2, five_baud_address=2, faults={"no_answer": 1})), kw_tp16(2), 1,
         bytes.fromhex("2902"), 3303, False),
        ("KW1281 on TP1.6, the third request", t.KW_LINK,
         t.scenario(t.kw_ecu(address=2, five_baud_address=2, faults={"no_answer": 3})), kw_tp16(2), 1,
         bytes.fromhex("2902"), 3303, False),
        ("KWP2000 on K-line, the second request", KWP_LINK,
         k.scenario(k.kwp_ecu(address=1, services=[{"request": "21 01", "answers": ["61 01 AA"]}],
                              faults={"no_answer": 2})),
         params(kwp_params, 0x10), 1, bytes.fromhex("2101"), 4201, True),
        ("KW1281 on K-line, the second request", KW1281_LINK,
         k.scenario(k.kw1281_ecu(address=1, identification=["F6 30 31"],
                                 services=[{"request": "29 01", "answers": ["E7 01 C8"]}], faults={"no_answer": 2})),
         params(kw1281_params, 1), 1, bytes.fromhex("2901"), 1300, True),
    ]

    def test_cases(self):
        for name, link, scenario, prepare, start_send, request, code, kline in self.CASES:
            if kline and h.SERVER != "j2534":
                continue
            with self.subTest(name):
                self.run_case(link, scenario, prepare, start_send, request, code, kline)

    def run_case(self, link, scenario, prepare, start_send, request, code, kline):
        session = (k.Session if kline else s.Session)(scenario)
        try:
            self.assertEqual(session.open_link(link).code, 0)
            if prepare is not None:
                prepare(session)
            # TP2.0 brings no answer to its set-up.
            want = [201, 0] if link == TP20_LINK else [201, "result", 0]
            self.assertEqual(shape(start_comm(session, link, start_send, 1)), want)
            got = shape(run_cyclic(session, link, request))
            cycles, rest = cycle_ends(got)
            self.assertEqual((len(cycles), rest), (3, []), got)
            self.assertIn(code, got, got)
            for cycle in cycles:
                # A result or an error code ends every cycle.
                self.assertTrue("result" in cycle or any(c not in (201, 202, 0) for c in cycle), got)
                self.assertLessEqual(cycle.count(201), 1, got)
        finally:
            session.client.close()
            session.server.wait()
            session.remove()


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
