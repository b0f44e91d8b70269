"""TP1.6 end to end where the engine or the layer acts on its own: the
engine's own clear-down after a failed request, with another request
queued behind it; the engine's own tester present that expects no answer;
the layer closing the connection itself during the link's tester present.
The real server of this run (linkserv_j2534 or linkserv_vector) against
the simulated TP1.6 ECU and its existing switches; the checks read the
client's messages and the simulator's capture."""

import statistics
import time
import unittest

import isotp_session as s
import serverharness as h
import tp16_pcap as cap
import tp16_peer as peer
import tp16_session as t
import zvclient as zv
from test_tp16 import CONNECT_RESULT, TESTER_TX, Tp16Base

IDENT = b"\x1A\x9B"
IDENT_ANSWER = bytes.fromhex("5A9B303347393036303136")
SETUP_ID = 0x2D0

# A101 offsets of the link's application set.
P2MAX = (0, "I")
TP_TIME = (52, "I")
TP_HANDLING = (56, "B")
TP_REQ_RSP = (57, "B")
TP_SEND_TYPE = (72, "B")
P3MIN = (12, "I")


def field(place, value):
    return (place[0], place[1], value)


class Tp16LayerFirst(Tp16Base):
    def codes_of(self, got, hcop):
        return [m.code for m in got if m.kind == zv.ACK and m.hcop == hcop]

    def send(self, data, **kw):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(self.LINK, hcop, data=data, expected=t.any_response(), **kw))
        return hcop

    def collect(self, hcop, timeout=20):
        """Every result and acknowledgement up to `hcop`'s final one, and
        whatever the link reports up to a read-back after it."""
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                       timeout=timeout, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        return got + self.s.param(self.LINK, 4)

    def answered(self):
        got = t.request(self.s, self.LINK, IDENT)
        self.assertEqual(s.error_codes(got), [], got)
        self.assertEqual([m.data for m in s.results(got)], [IDENT_ANSWER], got)

    def restarted(self):
        """The link knows its connection is gone: StartComm sets it up again."""
        got = t.start(self.s, self.LINK)
        self.assertEqual(s.error_codes(got), [], got)
        self.assertEqual([m.data for m in s.results(got)], [CONNECT_RESULT], got)


class EngineDisconnectWithARequestQueued(Tp16LayerFirst):
    """A request fails and the engine clears the connection down; a second
    one was queued behind it at once. The clear-down is the engine's own:
    its completion is nobody's answer. The queued request never went out
    and ends with an error code; the link reports the end of its
    communication, and StartComm sets the connection up again."""

    def test_the_queued_request_ends_with_an_error(self):
        cases = [
            # (name, ECU faults, what the failing request gets)
            ("no answer: application time-out", {"no_answer": 2}, 2202),
            ("wrong checksum", {"bad_checksum": 2}, 2103),
            ("wrong SN, repetitions used up", {"wrong_sequence": 4}, 2201),
            ("the ECU clears the connection down", {"disconnect_at_request": 2}, 2500),
        ]
        for name, faults, failure in cases:
            with self.subTest(name):
                try:
                    self.one_case(faults, failure)
                finally:
                    self.doCleanups()

    def one_case(self, faults, failure):
        # The answer wait (T1) outlasts P2max, so a missing answer ends
        # with the application time-out, as with the default times.
        self.session(t.tp16_ecu(faults=faults),
                     params={"p2max": field(P2MAX, 5000), "t1": (t.A101 + 0, "I", 30000)})
        self.started()
        self.answered()
        failing, queued = self.send(IDENT), self.send(IDENT)
        got = self.collect(queued)
        self.assertIn(failure, self.codes_of(got, failing), got)
        self.assertEqual(self.codes_of(got, failing)[-1], 0, got)
        self.assertNotIn(IDENT_ANSWER, [m.data for m in s.results(got) if m.hcop == failing], got)
        self.assertEqual(self.codes_of(got, queued), [310, 0], got)
        self.assertEqual([m for m in s.results(got) if m.hcop == queued], [], got)
        self.assertIn(361, self.codes_of(got, zv.HCOP_LINK), got)
        self.restarted()
        self.answered()
        # The queued request never reached the bus: three requests went
        # out (before, the failing one, after), on two connections.
        frames = self.wire()
        self.assertEqual(len([f for f in frames if f[1] == SETUP_ID]), 2, frames)
        bodies = [cap.kwp_body(m.data) for m in cap.messages(frames, TESTER_TX) if len(m.data) > 2]
        self.assertEqual(bodies.count(IDENT), 3, bodies)


class OwnTesterPresentWithoutAnswer(Tp16LayerFirst):
    """The engine's own tester present with CP_TesterPresentReqRsp 0 expects
    no answer, and the ECU (an outside one that answers only what it
    knows) gives none: once the tester present is out, the connection
    takes the next request at once, as after a send-only ComPrimitive.
    Ordinary requests between tester presents take about as long as
    without them."""

    ROUNDS = 40

    def durations(self, params):
        peer.open_session(self, {IDENT: IDENT_ANSWER}, params)
        self.started()
        taken = []
        for _ in range(self.ROUNDS):
            begin = time.monotonic()
            self.answered()
            taken.append(time.monotonic() - begin)
            time.sleep(0.01)
        frames = self.wire()
        self.doCleanups()
        return statistics.median(taken), frames

    def test_requests_are_not_held_by_the_tester_present(self):
        ordinary, _ = self.durations({})
        # Periodic, whatever the traffic in between.
        own = {"handling": field(TP_HANDLING, 1), "rsp": field(TP_REQ_RSP, 0), "time": field(TP_TIME, 1000),
               "type": field(TP_SEND_TYPE, 0)}
        with_tester_present, frames = self.durations(own)
        sent = cap.messages(frames, TESTER_TX)
        bodies = [cap.kwp_body(m.data) for m in sent if len(m.data) > 2]
        self.assertGreaterEqual(bodies.count(b"\x3E"), 3, bodies)
        # The tester present is never sent again for want of an answer: no
        # frame of the tester's goes out twice in a row.
        data = [d for _, i, d in frames if i == TESTER_TX and len(d) > 1]
        self.assertEqual([d for a, d in zip(data, data[1:]) if a == d and d[1:2] == b"\x81"], [], data)
        self.assertLess(with_tester_present, 4 * ordinary + 0.02,
                        (with_tester_present, ordinary))


class LayerClosesDuringTheTesterPresent(Tp16LayerFirst):
    """The ECU answers the link's tester present 3E with a wrong sequence
    number, and the tester asks again for the frame until its repetitions
    (CPM_XQTP_MNT) are used up: the layer closes the connection itself.
    The link must know it is not connected: StartComm sets it up again."""

    def test_startcomm_sets_the_connection_up_again(self):
        cases = [
            # (name, CPM_XQTP_MNT)
            ("no repetition", 0),
            ("two repetitions (the default)", 2),
        ]
        for name, mnt in cases:
            with self.subTest(name):
                try:
                    self.one_case(mnt)
                finally:
                    self.doCleanups()

    def one_case(self, mnt):
        params = {"handling": field(TP_HANDLING, 1), "time": field(TP_TIME, 1000),
                  "mnt": (t.A101 + 26, "I", mnt)}
        # The first answer frame the ECU sends, its answer to the first
        # tester present, carries a wrong SN, and so does every repetition.
        self.session(t.tp16_ecu(faults={"wrong_sequence": 1}), params=params)
        self.started()
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == zv.HCOP_LINK and m.code == 361,
                                       timeout=15, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        self.assertEqual([m for m in got if m.kind == zv.RESULT], [], got)
        self.restarted()
        self.answered()
        frames = self.wire()
        self.assertEqual(len([f for f in frames if f[1] == SETUP_ID]), 2, frames)



class StartCommCancelledDuringTheSetUp(Tp16LayerFirst):
    """The client cancels a StartComm while its set-up runs and sends a
    request at once, inside the P3 pause after the last answer, which holds
    the request back before its 201. The set-up is given up with the
    StartComm: the layer does not set the connection up on its own, so
    that no set-up's answer (55 01 6B 8F FE 02) can come while the request
    waits and be taken for its result; once the ECU has answered the set-up
    request, the connection channel it holds is cleared down. The link is
    not connected: the request ends with an error and nothing else, and the
    next StartComm sets the connection up and reports its own outcome. The
    ECU reacts slowly, so that the cancel comes while the layer waits for
    its answer, whatever the machine's load."""

    P3 = 15000       # 1.5 s, in 100 microsecond units
    REACTION_US = 40000
    REQUEST = IDENT
    SETUP_ANSWER = CONNECT_RESULT
    CLEARS_DOWN = True

    def test_the_request_gets_no_set_up_answer_and_startcomm_sets_up_again(self):
        cases = [
            # (name, the tester's frame of the cancelled set-up that the cancel
            # waits for, whether the ECU has opened the connection channel then)
            ("before the ECU's answer to the set-up request", lambda i, d: i == SETUP_ID,
             False if self.CLEARS_DOWN else None),
            ("during the parameter exchange", lambda i, d: i == TESTER_TX and len(d) == 6 and d[0] == 0xA0,
             True if self.CLEARS_DOWN else None),
        ]
        for name, under_way, opened in cases:
            with self.subTest(name):
                try:
                    self.one_case(under_way, opened)
                finally:
                    self.doCleanups()

    def open(self):
        self.session(t.tp16_ecu(reaction_us=self.REACTION_US), params={"p3": field(P3MIN, self.P3)})

    def one_case(self, under_way, opened):
        self.open()
        self.started()
        self.answered()
        got = t.stop(self.s, self.LINK)
        self.assertEqual(s.error_codes(got), [], got)
        hcop = self.send(b"", num_send=1 if self.LINK == t.KW_LINK else 0, num_recv=1, cop_type=t.STARTCOMM)
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop,
                                       timeout=10, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        self.assertEqual(self.codes_of(got, hcop), [201], got)
        # The frame is out for the second time: the first was the first
        # StartComm's. The layer now waits for the ECU's answer to it.
        self.assertTrue(h.wait_until(lambda: self.written(under_way) >= 2, timeout=10))
        self.s.client.send(zv.control(self.LINK, 0x81, hcop))
        got = self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER, timeout=10,
                                       keep=lambda m: m.kind in (zv.RESULT, zv.ACK, zv.CONTROL_ANSWER))
        self.assertEqual(got[-1].value, 0, got)
        request = self.send(self.REQUEST)
        got = [m for m in got if m.kind in (zv.ACK, zv.RESULT)] + self.collect(request)
        mine = [m for m in got if m.hcop == request]
        self.assertEqual([m.data for m in s.results(mine) if m.data.startswith(self.SETUP_ANSWER)], [], got)
        self.assertEqual([m.data for m in s.results(got) if m.hcop == hcop], [], got)
        # Not connected: the request is refused, without a result, and ends once.
        self.assertEqual(s.results(mine), [], got)
        self.assertEqual([m.code for m in mine if m.kind == zv.ACK and m.code != 201], [310, 0], got)
        self.restarted()
        self.answered()
        frames = self.wire()
        setups = [k for k, f in enumerate(frames) if f[1] == SETUP_ID]
        # Three set-ups: the first, the cancelled one, the last StartComm's.
        self.assertEqual(len(setups), 3, frames)
        # The tester's frames on the connection channel of the cancelled
        # set-up: its clear-down (A8) last, where the ECU had opened it.
        between = [f[2] for f in frames[setups[1]:setups[2]] if f[1] == TESTER_TX]
        if opened is not None:
            self.assertEqual(between[-1:] == [b"\xA8"], opened, between)

    def written(self, predicate):
        return len([d for i, d in self.s.written_frames() if predicate(i, d)])


class KwStartCommCancelledDuringTheSetUp(StartCommCancelledDuringTheSetUp):
    """The same on KW1281 on TP1.6, whose StartComm's answer is the set-up's
    key bytes and the ECU's identification blocks: none of it may become
    the block request's result. The layer closes the cancelled set-up
    without a clear-down of its own; the ECU's channel ends with the next
    set-up request."""

    LINK = t.KW_LINK
    REACTION_US = 10000
    REQUEST = b"\x04"
    SETUP_ANSWER = bytes.fromhex("010000018A")
    CLEARS_DOWN = False

    def open(self):
        self.session(t.kw_ecu(reaction_us=self.REACTION_US), params={"p3": (5, "I", self.P3)},
                     urid=t.kw_urid())

    def answered(self):
        got = t.request(self.s, self.LINK, self.REQUEST)
        self.assertEqual(s.error_codes(got), [], got)
        # The answer block's title after its length and counter bytes.
        self.assertEqual([m.data[2:3] for m in s.results(got)], [b"\xF5"], got)

    def restarted(self):
        got = t.start(self.s, self.LINK)
        self.assertEqual(s.error_codes(got), [], got)
        self.assertTrue(b"".join(m.data for m in s.results(got)).startswith(self.SETUP_ANSWER), got)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
