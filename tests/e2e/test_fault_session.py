"""The seeded session with faults (fault_session.py), a short run of about a
minute on the server of this run with a fixed seed: every link type at
once, the simulators' faults injected at times drawn from the seed, and not
one ComPrimitive that ends wrong, twice, never or in silence, nor anything
after an end, nor a cycle, a count or a period the judge finds wrong. The
server ends with exit code 0 and, on the sanitizer build, without a report.
The kinds in LEFT_OUT are left out, each with its reason, which the report
prints. OracleTest holds the judge itself to a table of cases.
benchmarks/mixed/soak_faults.py runs the same session for as long as
asked."""

import collections
import os
import unittest

import capture

import fault_session as fs
import serverharness as h

SEEDS = {"j2534": "suite-j2534-1", "vector": "suite-vector-1"}
# The kinds whose fault is still open elsewhere, with the reason: the
# session prints them, and runs every other kind.
LEFT_OUT = {}
SECONDS = float(os.environ.get("ZV_FAULT_SESSION_S") or 45)


def judged(cop, events, ended="final", behind_answer=False, late_from=()):
    """The oracle's verdict on one ComPrimitive that got `events`."""
    class Lane:
        kind = "lane"
    track = fs.Track(Lane(), cop, 0x100, "1/1")
    track.behind_answer = behind_answer
    track.late_from = set(late_from)
    track.events = list(events)
    track.stamps = [e[2] for e in events if e[:2] == ("ack", fs.SENT)]
    track.ended = ended
    oracle = fs.Oracle("judge")
    return oracle.judge(track), oracle.violations


ANSWER = bytes.fromhex("62F10001")
RESULT = ("result", ANSWER, 1)
CHECK = (lambda data, urid: data == ANSWER)


def sent(stamp_us):
    return ("ack", fs.SENT, stamp_us)


def answered(stamp_us):
    """The result with its stamp (the answer's first frame)."""
    return RESULT + (stamp_us,)


class OracleTest(unittest.TestCase):
    """What the judge holds a ComPrimitive's acknowledgements and results
    to, case by case (no server)."""

    CASES = [
        # (name, ComPrimitive, events, how it ended, right)
        ("one result", fs.Cop(0, b"\x22\xF1\x00", check=CHECK), [("ack", 201), RESULT, ("ack", 0)], "final", True),
        ("a doubled result", fs.Cop(0, b"\x22\xF1\x00", check=CHECK),
         [("ack", 201), RESULT, RESULT, ("ack", 0)], "final", False),
        ("no result, no error code", fs.Cop(0, b"\x22\xF1\x00", check=CHECK), [("ack", 201), ("ack", 0)], "final", False),
        ("no result, its error code", fs.Cop(0, b"\x22\xF1\x00", check=CHECK),
         [("ack", 201), ("ack", 307), ("ack", 0)], "final", True),
        ("a result of a send-only one", fs.Cop(0, b"\x3E\x80", num_recv=0), [("ack", 201), RESULT, ("ack", 0)],
         "final", False),
        ("send-only", fs.Cop(0, b"\x3E\x80", num_recv=0), [("ack", 201), ("ack", 0)], "final", True),
        ("every cycle answered", fs.Cop(0, b"\x22\xF1\x00", num_send=3, check=CHECK),
         [("ack", 201), RESULT, ("ack", 202)] * 2 + [("ack", 201), RESULT, ("ack", 0)], "final", True),
        ("one silent cycle", fs.Cop(0, b"\x22\xF1\x00", num_send=3, check=CHECK),
         [("ack", 201), RESULT, ("ack", 202), ("ack", 201), ("ack", 202), ("ack", 201), RESULT, ("ack", 0)], "final",
         False),
        ("a cycle with its error code", fs.Cop(0, b"\x22\xF1\x00", num_send=3, check=CHECK),
         [("ack", 201), RESULT, ("ack", 202), ("ack", 201), ("ack", 2202), ("ack", 202), ("ack", 201), RESULT,
          ("ack", 0)], "final", True),
        ("a cycle too few", fs.Cop(0, b"\x22\xF1\x00", num_send=3, check=CHECK),
         [("ack", 201), RESULT, ("ack", 202), ("ack", 201), ("ack", 2500), ("ack", 0)], "final", False),
        ("a cycle too many", fs.Cop(0, b"\x22\xF1\x00", num_send=2, check=CHECK),
         [("ack", 201), RESULT, ("ack", 202)] * 2 + [("ack", 201), RESULT, ("ack", 0)], "final", False),
        ("a doubled result in one cycle", fs.Cop(0, b"\x22\xF1\x00", num_send=2, check=CHECK),
         [("ack", 201), RESULT, RESULT, ("ack", 202), ("ack", 201), RESULT, ("ack", 0)], "final", False),
        ("cancelled while its cycle runs", fs.Cop(0, b"\x22\xF1\x00", num_send=-1, check=CHECK),
         [("ack", 201), RESULT, ("ack", 202), ("ack", 201), ("cancel", 0)], "cancel", True),
        ("its period kept", fs.Cop(0, b"\x3E\x80", num_send=3, num_recv=0, period=1000, timed=True),
         [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(100000), ("ack", 202), ("ack", 201), sent(205000),
          ("ack", 0)], "final", True),
        ("a cycle held a P2max", fs.Cop(0, b"\x3E\x80", num_send=3, num_recv=0, period=1000, timed=True),
         [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(1000000), ("ack", 202), ("ack", 201),
          sent(1100000), ("ack", 0)], "final", False),
        # An ECU still busy with an earlier answer answers the first cycle
        # after 990 ms: the next cycle follows that answer after P3min.
        ("a cycle answered late, the next after its answer", fs.Cop(0, b"\x22\xF1\x02", num_send=3, period=1000,
                                                                      check=CHECK, timed=True),
         [("ack", 201), sent(0), answered(990000), ("ack", 202), ("ack", 201), sent(1056000), answered(1056200),
          ("ack", 202), ("ack", 201), sent(1156000), answered(1156200), ("ack", 0)], "final", True),
        ("a cycle answered late, the next held beyond it", fs.Cop(0, b"\x22\xF1\x02", num_send=2, period=1000,
                                                                   check=CHECK, timed=True),
         [("ack", 201), sent(0), answered(990000), ("ack", 202), ("ack", 201), sent(1250000), answered(1250200),
          ("ack", 0)], "final", False),
        ("a cycle answered at once, the next held", fs.Cop(0, b"\x22\xF1\x02", num_send=2, period=1000,
                                                            check=CHECK, timed=True),
         [("ack", 201), sent(0), answered(200), ("ack", 202), ("ack", 201), sent(1056000), answered(1056200),
          ("ack", 0)], "final", False),
        # TP2.0: the ECU lost the acknowledgement of the third cycle's frame,
        # which went again after T1; its 204 has the repetition's stamp.
        ("a cycle confirmed late by a repetition", fs.Cop(200, b"\x3E", num_send=4, num_recv=0, period=3000,
                                                         timed=True, confirmed_late=fs.TP20_ACK_TIMEOUT_S),
         [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(300100), ("ack", 202), ("ack", 201), sent(760000),
          ("ack", 202), ("ack", 201), sent(900100), ("ack", 0)], "final", True),
        ("a cycle held where frames are not repeated", fs.Cop(0, b"\x3E", num_send=4, num_recv=0, period=3000,
                                                              timed=True),
         [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(300100), ("ack", 202), ("ack", 201), sent(760000),
          ("ack", 202), ("ack", 201), sent(900100), ("ack", 0)], "final", False),
        ("confirmed late, the next cycle held", fs.Cop(200, b"\x3E", num_send=4, num_recv=0, period=3000, timed=True,
                                                       confirmed_late=fs.TP20_ACK_TIMEOUT_S),
         [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(300100), ("ack", 202), ("ack", 201), sent(760000),
          ("ack", 202), ("ack", 201), sent(1150000), ("ack", 0)], "final", False),
        ("a cycle held beyond a repetition", fs.Cop(200, b"\x3E", num_send=3, num_recv=0, period=3000, timed=True,
                                                    confirmed_late=fs.TP20_ACK_TIMEOUT_S),
         [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(300100), ("ack", 202), ("ack", 201), sent(1300100),
          ("ack", 0)], "final", False),
        ("two results from one ECU of a functional request", fs.Cop(0, b"\x22\xF1\x80", num_recv=-2, by_urid=True),
         [("ack", 201), ("result", b"\x62", 1), ("result", b"\x62", 1), ("ack", 0)], "final", False),
        ("one from each of two ECUs", fs.Cop(0, b"\x22\xF1\x80", num_recv=-2, by_urid=True),
         [("ack", 201), ("result", b"\x62", 1), ("result", b"\x62", 2), ("ack", 0)], "final", True),
        ("a failed set-up reported as success", fs.Cop(201, b"", num_send=1, num_recv=0, cop_type=fs.STARTCOMM,
                                                       connects=False), [("ack", 201), ("ack", 0)], "final", False),
        ("a failed set-up with its code", fs.Cop(201, b"", num_send=1, num_recv=0, cop_type=fs.STARTCOMM,
                                                 connects=False), [("ack", 201), ("ack", 6000), ("ack", 0)], "final",
         True),
        ("refused by the full queue", fs.Cop(0, b"\x22\xF1\x00", check=CHECK), [("ack", 30)], "refused", True),
        ("refused, then more", fs.Cop(0, b"\x22\xF1\x00", check=CHECK), [("ack", 30), ("ack", 0)], "refused", False),
    ]

    def test_the_verdicts(self):
        for name, cop, events, ended, right in self.CASES:
            with self.subTest(name):
                verdict, violations = judged(cop, events, ended)
                self.assertEqual(verdict, right, violations)

    # Sent right after a ComPrimitive cancelled before its 4000-byte answer:
    # the link takes that answer in (0.66 s) and holds the second cycle.
    HELD = [("ack", 201), sent(0), ("ack", 202), ("ack", 201), sent(710700), ("ack", 202), ("ack", 201), sent(767900),
            ("ack", 202), ("ack", 201), sent(867900), ("ack", 0)]
    BEHIND_AN_ANSWER = [
        # (name, events, behind an owed multi-frame answer, right)
        ("one cycle held by the answer under way", HELD, True, True),
        ("one cycle held, no answer owed", HELD, False, False),
        ("two cycles held", HELD[:-3] + [("ack", 201), sent(1600000), ("ack", 0)], True, False),
    ]

    def test_cycles_behind_an_owed_answer(self):
        cop = fs.Cop(0, b"\x3E\x80", num_send=4, num_recv=0, period=1000, timed=True)
        for name, events, behind, right in self.BEHIND_AN_ANSWER:
            with self.subTest(name):
                verdict, violations = judged(cop, events, behind_answer=behind)
                self.assertEqual(verdict, right, violations)

    def test_a_request_behind_the_answer_the_one_before_was_sent_behind(self):
        # Link 1 (seed 2615, lane step 1518): a long read ended with 307, its
        # 4000-byte answer still owed by an ECU busy with a storm; a send-only
        # request went out behind it, then a read, which the answer, begun
        # after the send-only one was out, held until whole: 2.092 s after
        # that one's confirmation, beyond its 1.0 s window. Without an answer
        # owed before the send-only one the same gap is a violation.
        class Lane:
            kind, p2max = "ISO 15765-2", 1.0

        def track(cop, stamp, events, step):
            t = fs.Track(Lane(), cop, 0x100 + step, "1/%d" % step)
            t.events, t.stamps, t.ended, t.ended_at = events, [stamp], "final", t.started
            return t

        long_read = track(fs.Cop(1, b"\x22\x01\x02", check=CHECK), 0,
                          [("ack", 201), sent(0), ("ack", 307), ("ack", 0)], 1516)
        for name, owed_before, right in [("behind the answer owed before", True, True),
                                         ("nothing owed before", False, False)]:
            with self.subTest(name):
                send_only = track(fs.Cop(1, b"\x3E\x80", num_recv=0, window=1.0), 1055000,
                                  [("ack", 201), sent(1055000), ("ack", 0)], 1517)
                send_only.behind_answer = fs.held_behind_answer(long_read, send_only.started) and owed_before
                read = track(fs.Cop(1, b"\x22\xF1\x04", check=CHECK, window=1.0), 1055000 + 2092000, [], 1518)
                read.behind_answer = fs.held_behind_answer(send_only, read.started)
                read.after = send_only
                session = fs.FaultSession.__new__(fs.FaultSession)
                session.oracle = fs.Oracle("judge")
                session.judge_window(read)
                self.assertEqual(not session.oracle.violations, right, session.oracle.violations)

    def test_a_late_answer_to_the_functional_request_before(self):
        # ECU 1 left the same functional request before without an answer:
        # its late answer is this one's result beside its own; a third is not.
        cop = fs.Cop(0, b"\x22\xF1\x82", num_recv=-2, by_urid=True)
        late = [("ack", 201), ("result", b"\x62", 2), ("result", b"\x62", 1), ("result", b"\x62", 1), ("ack", 0)]
        rows = [("ECU 1 owed the one before", late, {1}, True),
                ("nobody owed the one before", late, set(), False),
                ("three from ECU 1", late[:-1] + [("result", b"\x62", 1), ("ack", 0)], {1}, False)]
        for name, events, late_from, right in rows:
            with self.subTest(name):
                verdict, violations = judged(cop, events, late_from=late_from)
                self.assertEqual(verdict, right, violations)

    def test_a_time_out_code_against_what_the_ecu_did(self):
        # TP2.0 link 200: 21 01 confirmed at 1.000 s (wall clock, stamp 0 at
        # 1 s), ended with 307; the capture holds its ECU's answer 61 01 AA.
        ecu = fs.Ecu()
        ecu.add(b"\x21\x01", [b"\x61\x01\xAA"])
        ecu.add(b"\x21\xF5", [b"\x61\xF5\x20"])

        class Lane:
            kind, p2max, link = "TP2.0", 1.0, fs.TP20

        Lane.ecu = ecu

        def answer_at(us, data=b"\x61\x01\xAA"):
            return [capture.Frame(us, fs.TP20_ECU_ID, False, bytes([0x10]) + bytes([0, len(data)]) + data)]

        def track(request):
            t = fs.Track(Lane(), fs.Cop(fs.TP20, request, check=CHECK), 0x100, "1/1")
            t.events, t.ended = [("ack", 201), sent(0), ("ack", 307), ("ack", 0)], "final"
            return t
        before = track(b"\x21\xF5")
        rows = [
            # (name, capture, the ComPrimitive before, 307 wrong)
            ("answered 5 ms after the confirmation", answer_at(1005000), None, True),
            ("answered 0.9 s after it", answer_at(1900000), None, True),
            ("answered just before the window's end", answer_at(1990000), None, False),
            ("answered after the window", answer_at(2100000), None, False),
            ("an answer begun before the confirmation", answer_at(999000), None, False),
            ("another request's answer", answer_at(1005000, b"\x61\xF5\x20"), None, False),
            ("a response pending", answer_at(1005000, b"\x7F\x21\x78"), None, False),
            ("the answer the one before was owed, the same bytes", answer_at(1005000), track(b"\x21\x01"), False),
            ("the one before owed another answer", answer_at(1005000), before, True),
        ]
        for name, frames, previous, wrong in rows:
            with self.subTest(name):
                t = track(b"\x21\x01")
                self.assertTrue(fs.timeout_judged(t))
                found = fs.answered_in_time(t, frames, 1000000, previous)
                self.assertEqual(found is not None, wrong, found)

    def test_flow_control_faults_counted_on_the_bus(self):
        def ff(us, code):
            return capture.Frame(us, 0x7E0, False, bytes([0x10, 0x20, 0x2E, 0xFA, code, 1, 2, 3]))

        def fc(us, status=0x30):
            return capture.Frame(us, 0x7E8, False, bytes([status, 0, 0]))
        frames = [ff(0, 0x06), ff(2000000, 0x04), fc(2600000), ff(4000000, 0x05), fc(4020000, 0x31),
                  fc(4040000, 0x31), fc(4060000), ff(6000000, 0x04), fc(6001000), ff(8000000, 0x06)]
        counted = collections.Counter()
        fs.flow_control_injections(frames, counted)
        self.assertEqual(counted, {"no flow control": 2, "late flow control": 1, "flow control waits": 1})

    def test_a_spaced_answer_ends_inside_the_layers_line_wait(self):
        top = fs.K_P1MAX_MS - 5
        for _, addressed, length_byte in fs.HEADER_FORMS:
            for length in range(1, (252 if length_byte else 60) + 1):
                for drawn in (0, 1, 5, 20, top):
                    gap = fs.spaced_gap_ms(drawn, length, addressed)
                    n = len(fs.kwp_frame(bytes(3 + length), addressed))
                    line_s = (n * fs.K_BYTE_MS + (n - 1) * gap) / 1000
                    self.assertLessEqual(gap, drawn)
                    self.assertLessEqual(line_s, fs.SPACED_LINE_S, (addressed, length, drawn, gap))
                    if drawn and n * (fs.K_BYTE_MS + drawn) / 1000 <= fs.SPACED_LINE_S:
                        self.assertEqual(gap, drawn)  # spaced as drawn where it fits

    def test_every_kind_can_be_left_out_by_name(self):
        self.assertTrue(set(LEFT_OUT) <= set(fs.KINDS))
        with self.assertRaises(ValueError):
            fs.FaultSession.__init__(fs.FaultSession.__new__(fs.FaultSession), "x", left_out={"no such kind": ""})


class FaultSessionTest(unittest.TestCase):
    def test_the_seed_decides_the_actions_and_faults(self):
        seed = SEEDS[h.SERVER]
        first = fs.plan(seed)
        self.assertEqual(first, fs.plan(seed))
        self.assertNotEqual(first, fs.plan(seed + "x"))
        self.assertEqual(fs.can_scenario(seed)[0], fs.can_scenario(seed)[0])

    def test_every_comprimitive_ends_right_under_faults(self):
        seed = os.environ.get("ZV_FAULT_SESSION_SEED") or SEEDS[h.SERVER]
        session = fs.FaultSession(seed, pcap_check=True, left_out=LEFT_OUT)
        self.addCleanup(session.remove)
        error = None
        try:
            session.set_up()
            session.run(SECONDS)
        except (fs.Failure, EOFError, OSError) as e:
            # A server that ended under the session: its report tells why.
            error = "%s: %s" % (type(e).__name__, e)
        finally:
            code, sanitizer, stderr = session.close()
        self.assertFalse(sanitizer, stderr[-6000:])
        self.assertEqual(code, 0, stderr[-6000:])
        self.assertIsNone(error)
        report = "\n".join([session.left_out_line(), session.count_line(), session.violation_line(), session.switch_line(),
                            session.injection_line(), session.rss_line()] + session.violations())
        print(report)
        self.assertFalse(session.violations(), "violations of the session (its report above)")
        self.assertGreater(session.oracle.counts["right"], 100, session.count_line())
        self.assertTrue(session.oracle.faults, session.count_line())
        # A flow-control fault the session drew did what it says on the bus.
        for kind in ("no flow control", "late flow control", "flow control waits"):
            if session.oracle.faults[kind]:
                self.assertGreater(session.injected[kind], 0, session.injection_line())


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
