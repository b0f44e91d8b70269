"""A repeated ComPrimitive on a link whose connection is down, end to end
on the real server of this run (linkserv_j2534 or linkserv_vector; on
linkserv_vector, which has no K-line, the K-line rows run without their
ECU, and a StartComm there ends the same way): a TP2.0 link never started, a TP1.6
link after StartComm and StopComm, a connection the ECU clears down between
two cycles or during one, KW1281 on TP1.6 after a protocol error, K-line
links without StartComm, and ISO 15765-2 and raw CAN requests that are
never confirmed. Every cycle of the ComPrimitive ends: one whose request
cannot go out ends with its error acknowledgement and counts as one of its
cycles, the last ends with the final acknowledgement, and after that the
ComPrimitive gets nothing more (its slot is gone). An endless one goes on
until it is cancelled. Every acknowledgement and result under the
ComPrimitive's hCop is counted; the link's own reports (hCop FFFFFFFE) are
not its."""

import time
import unittest

import isotp_session as s
import kline_session as k
import serverharness as h
import tp16_session as t
import zvclient as zv

PERIOD = 2000          # 200 ms, in 100-microsecond units
SLOW_PERIOD = 6000     # 600 ms: the ECU's clear-down (250 ms) falls between two cycles
CYCLES = 3
WAIT = 20.0            # seconds for what the server owes; only a failing test waits this long
READ = bytes.fromhex("2101")
ANSWER = bytes.fromhex("6101AA")
LOSS = (2500, 2102)    # a TP1.6 connection lost under the ComPrimitive
REFUSED = 310


def refused(n):
    """What n cycles whose request cannot go out get: the error, then 202,
    or the final acknowledgement after the last."""
    out = []
    for i in range(n):
        out += [REFUSED, 202 if i + 1 < n else 0]
    return out


def unconfirmed(n):
    """n cycles whose request the layer takes but never gets out."""
    out = []
    for i in range(n):
        out += [201, REFUSED, 202 if i + 1 < n else 0]
    return out


def tp20_ecu(**faults):
    ecu = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
           "t1": "8A", "t3": "01", "services": [{"request": s.hexs(READ), "answers": [s.hexs(ANSWER)]}]}
    if faults:
        ecu["faults"] = faults
    return ecu


def tp16_ecu(**faults):
    ecu = t.tp16_ecu(services=[{"request": s.hexs(READ), "answers": [s.hexs(ANSWER)]}])
    if faults:
        ecu["faults"] = faults
    return ecu


def tp20_start(test, session):
    data = session.read_altl(200)[:101 + 72]
    data[0:4] = (10000).to_bytes(4, "big")                 # P2Max 1 s
    data[101 + 13:101 + 17] = (50000).to_bytes(4, "big")   # channel test every 5 s
    test.assertEqual(session.write_altl(200, data), [])
    test.assertEqual(s.error_codes(session.cop(200, b"", num_send=0, num_recv=0, cop_type=t.STARTCOMM)), [])


def tp16_start(test, session):
    test.assertEqual(t.tp16_params(session), [])
    test.assertEqual(s.error_codes(t.start(session, t.TP16_LINK)), [])


class Row:
    """One case: its scenario, how the link is brought to its state, the
    repeated request and what its hCop must get."""

    kline = False
    vector_only = False
    period = PERIOD
    num_send = CYCLES
    num_recv = 1
    cop_type = t.SENDRECV

    def __init__(self, name, link, scenario, prepare, request, expect, **extra):
        self.name, self.link, self.scenario, self.prepare = name, link, scenario, prepare
        self.request, self.expect = request, expect
        for key, value in extra.items():
            setattr(self, key, value)


def tp16_stopped(test, session):
    tp16_start(test, session)
    test.assertEqual(s.error_codes(t.stop(session, t.TP16_LINK)), [])


def kw_after_protocol_error(test, session):
    test.assertEqual(session.set_urids(t.KW_LINK, [t.kw_urid()]), [])
    test.assertEqual(t.kw_params(session), [])
    test.assertEqual(s.error_codes(t.start(session, t.KW_LINK)), [])
    # The answer block's title is not the one asked for: a protocol error
    # that ends the connection.
    test.assertIn(3204, s.error_codes(t.request(session, t.KW_LINK, b"\x12")))


def iso_unanswered_flow_control(test, session):
    test.assertEqual(session.set_single(0, s.CP_BS, 1500), [])  # 150 ms for the flow control


def raw_target(test, session):
    urid = bytes.fromhex("00000007 00 00 000007E0 00 00 000007E8".replace(" ", ""))
    test.assertEqual(session.set_urids(322, [urid]), [])


def kline_open(link):
    def prepare(test, session):
        if link == 386:
            test.assertEqual(session.write_altl(386, k.w102()), [])
        else:
            test.assertEqual(session.set_altl(link, {}), [])
    return prepare


def nothing(test, session):
    pass


def cycles_answered(n):
    return [201, ("result", ANSWER), 202] * n


def between_cycles(test, got):
    """The ECU clears the connection down between two cycles: the cycles
    before it are answered, every later one ends with its error, and the
    ComPrimitive has all its cycles."""
    answered = 0
    while got[3 * answered:3 * answered + 3] == cycles_answered(1):
        answered += 1
    test.assertIn(answered, range(1, CYCLES), got)
    test.assertEqual(got, cycles_answered(answered) + refused(CYCLES - answered))


def exactly(expected):
    def judge(test, got):
        test.assertEqual(got, expected)
    return judge


def lost_during_a_cycle(test, got):
    # The first cycle is answered; the ECU clears down at the second
    # request: that cycle ends with its loss and is one of the cycles, and
    # the third, whose request the closed connection cannot take, ends with
    # its error.
    test.assertEqual(got[:4], cycles_answered(1) + [201], got)
    test.assertIn(got[4], LOSS, got)
    test.assertEqual(got[5:], [202] + refused(CYCLES - 2), got)


def every_cycle_ends(test, got):
    """The ECU clears the connection down under one cycle: every cycle ends
    with its answer or its own error code, and there are no more and no
    fewer cycles than the ComPrimitive's."""
    test.assertEqual(got[-1:], [0], got)
    cycles, current = [], []
    for event in got[:-1] + [202]:
        if event == 202:
            cycles.append(current)
            current = []
        else:
            current.append(event)
    test.assertEqual(len(cycles), CYCLES, got)
    for cycle in cycles:
        ends = [e for e in cycle if e not in (201, 204)]
        test.assertEqual(len(ends), 1, got)
        test.assertTrue(isinstance(ends[0], tuple) or ends[0] >= 300, got)
    test.assertFalse(isinstance(cycles[-1][-1], tuple), got)


def kw_started(test, session):
    test.assertEqual(session.set_urids(t.KW_LINK, [t.kw_urid()]), [])
    test.assertEqual(t.kw_params(session), [])
    test.assertEqual(s.error_codes(t.start(session, t.KW_LINK)), [])


def tp16_send_only_before(test, session):
    """StartComm, then a send-only request whose answer the ECU owes: the
    repeated ComPrimitive sent right behind it waits at the head of the
    queue while the ECU clears the connection down instead of answering."""
    tp16_start(test, session)
    session.client.send(zv.comprimitive(t.TP16_LINK, session.next_hcop(), data=READ, num_send=1,
                                        num_recv=0, cop_type=t.SENDRECV))


TP20_IDLE = {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": [tp20_ecu()]}

ROWS = [
    Row("TP2.0 never started", 200, TP20_IDLE, nothing, READ, exactly(refused(CYCLES))),
    Row("TP2.0 never started, endless until cancelled", 200, TP20_IDLE, nothing, READ, None, num_send=-1),
    Row("TP1.6 after StartComm and StopComm", t.TP16_LINK, t.scenario(tp16_ecu()), tp16_stopped, READ,
        exactly(refused(CYCLES))),
    Row("TP2.0, the ECU clears down between two cycles", 200,
        {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": [tp20_ecu(disconnect_after_ms=250)]},
        tp20_start, READ, between_cycles, period=SLOW_PERIOD),
    Row("TP1.6, the ECU clears down between two cycles", t.TP16_LINK,
        t.scenario(tp16_ecu(disconnect_after_ms=250)), tp16_start, READ, between_cycles, period=SLOW_PERIOD),
    Row("TP1.6, the ECU clears down during the second cycle", t.TP16_LINK,
        t.scenario(tp16_ecu(disconnect_at_request=2)), tp16_start, READ, lost_during_a_cycle),
    Row("TP1.6, the ECU clears down while the ComPrimitive waits in the queue", t.TP16_LINK,
        t.scenario(tp16_ecu(disconnect_at_request=1)), tp16_send_only_before, READ,
        exactly(refused(CYCLES))),
    Row("TP1.6, send-only, the ECU clears down while it waits in the queue", t.TP16_LINK,
        t.scenario(tp16_ecu(disconnect_at_request=1)), tp16_send_only_before, bytes.fromhex("3E"),
        exactly(refused(CYCLES)), num_recv=0),
    Row("TP2.0, the ECU clears down instead of answering", 200,
        {"bus": {"bitrate": 500000, "timing": "instant"},
         "ecus": [dict(tp20_ecu(), services=[{"request": s.hexs(READ), "answers": [{"data": "", "disconnect": True}]}])]},
        tp20_start, READ, every_cycle_ends),
    Row("KW1281 on TP1.6, the ECU clears down during the second cycle", t.KW_LINK,
        t.scenario(t.kw_ecu(faults={"disconnect_at_request": 2})), kw_started, b"\x29\x01", every_cycle_ends),
    Row("KW1281 on TP1.6 after a protocol error", t.KW_LINK,
        t.scenario(t.kw_ecu(services=[{"request": "12", "answers": ["F5 00"]},
                                      {"request": "04", "answers": ["F5 00 00"]}])),
        kw_after_protocol_error, b"\x04", exactly(refused(CYCLES))),
    Row("KWP2000 on K-line without StartComm", 320,
        k.scenario(k.kwp_ecu(services=[{"request": s.hexs(READ), "answers": [s.hexs(ANSWER)]}])),
        kline_open(320), READ, exactly(refused(CYCLES)), kline=True),
    Row("KW1281 on K-line without StartComm", 386,
        k.scenario(k.kw1281_ecu(services=[{"request": "29 01", "answers": ["E7 01 C8"]}])),
        kline_open(386), b"\x29\x01", exactly(refused(CYCLES)), kline=True),
    Row("KWP2000 on K-line StartComm without a K-line", 320, TP20_IDLE, kline_open(320), b"\x81",
        exactly(refused(1)), kline=True, vector_only=True, num_send=1, cop_type=t.STARTCOMM),
    Row("KW1281 on K-line StartComm without a K-line", 386, TP20_IDLE, kline_open(386), b"",
        exactly(refused(1)), kline=True, vector_only=True, num_send=1, cop_type=t.STARTCOMM),
    # Controls: these layers take the request and end each cycle whose
    # request never went out with 310.
    Row("ISO 15765-2, the ECU never sends its flow control", 0,
        {"bus": {"bitrate": 500000, "timing": "instant"},
         "ecus": [s.uds_ecu("engine", 0x7E0, 0x7E8, [], faults={"no_flow_control": True})]},
        iso_unanswered_flow_control, bytes(range(0x22, 0x22 + 12)), exactly(unconfirmed(CYCLES))),
    Row("raw CAN, the echo never comes", 322,
        {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": [],
         "device": {"drop_echo": [{"id": "7E0", "count": -1}]},
         "xl_device": {"drop_echo": [{"id": "7E0", "count": -1}]}},
        raw_target, bytes.fromhex("0221010000000000"), exactly(unconfirmed(CYCLES))),
]


class CyclicOnADownLink(unittest.TestCase):
    def test_table(self):
        for row in ROWS:
            if row.vector_only and h.SERVER != "vector":
                continue
            with self.subTest(row.name):
                self.run_row(row)

    def run_row(self, row):
        if row.kline and h.SERVER == "vector":
            self.s = k.Session(TP20_IDLE)  # no K-line, no K-line ECU
        else:
            self.s = (k.Session if row.kline else s.Session)(row.scenario)
        try:
            self.assertEqual(self.s.open_link(row.link).code, 0)
            row.prepare(self, self.s)
            hcop = self.s.next_hcop()
            self.of = []
            self.s.client.send(zv.comprimitive(row.link, hcop, data=row.request, num_send=row.num_send,
                                               num_recv=row.num_recv, period=row.period, cop_type=row.cop_type,
                                               expected=[zv.expected_response(0, 1)]))
            if row.num_send < 0:
                self.endless(row, hcop)
            else:
                self.until(hcop, lambda: self.of and self.of[-1] == 0)
                # Three periods without anything: a ComPrimitive that has
                # ended gets nothing more.
                self.quiet(hcop, 3 * row.period / 10000)
                row.expect(self, self.of)
        finally:
            code = self.s.close()
            self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def endless(self, row, hcop):
        self.until(hcop, lambda: self.of.count(202) >= 4)
        self.s.client.send(zv.control(row.link, 0x81, hcop))
        answer = self.until(hcop, lambda: False, until_control=True)
        self.assertEqual(answer, 0)
        self.quiet(hcop, 3 * row.period / 10000)
        # Cycle after cycle ends with its error; a cancel between two cycles
        # or during the error of one leaves no final acknowledgement.
        pairs = len(self.of) // 2
        self.assertIn(self.of, (refused(pairs + 1)[:2 * pairs], refused(pairs + 1)[:2 * pairs + 1]))

    def take(self, hcop, m):
        if m.hcop == hcop and m.kind in (zv.ACK, zv.RESULT):
            self.of.append(("result", bytes(m.data)) if m.kind == zv.RESULT else m.code)

    def until(self, hcop, done, until_control=False):
        deadline = time.monotonic() + WAIT
        while not done():
            m = self.s.client.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                self.fail("waited %.0f s; got %r" % (WAIT, self.of))
            if until_control and m.kind == zv.CONTROL_ANSWER:
                return m.value
            self.take(hcop, m)
        return None

    def quiet(self, hcop, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            m = self.s.client.recv(left)
            if m is not None:
                self.take(hcop, m)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
