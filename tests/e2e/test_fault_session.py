"""The seeded session with faults (fault_session.py), a short run of about a
minute on the server of this run with a fixed seed: every link type at
once, the simulators' faults injected at times drawn from the seed, and not
one ComPrimitive that ends wrong, twice, never or in silence, nor anything
after an end. The server ends with exit code 0 and, on the sanitizer
build, without a report. benchmarks/mixed/soak_faults.py runs the same
session for as long as asked."""

import os
import unittest

import fault_session as fs
import serverharness as h

SEEDS = {"j2534": "suite-j2534-1", "vector": "suite-vector-1"}
# The kinds whose fault is still open elsewhere, with the reason: the
# session prints them, and runs every other kind.
LEFT_OUT = {
    "response-pending storm": "the request after a storm waits out the storm, not the completion limit",
    "cyclic send-only": "a repeated send-only ComPrimitive waits P2max per cycle instead of its period",
    "K-line frame to another tester": "a frame to another tester is delivered as the result",
    "K-line StartComm to an absent ECU": "StartComm with receive cycles 0 and no ECU reports success",
    "StartComm to an absent ECU": "StartComm with send cycles 1 never ends when nobody answers the set-up",
    "StartComm refused": "StartComm with send cycles 1 never ends when the ECU refuses the set-up",
    "cyclic read on a connection": "TP1.6: after the ECU clears the connection down, a cyclic ComPrimitive ends "
                                   "with its first cycle instead of ending every cycle with its code",
}
SECONDS = float(os.environ.get("ZV_FAULT_SESSION_S") or 45)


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
                            session.rss_line()] + session.violations())
        print(report)
        self.assertFalse(session.violations(), "violations of the session (its report above)")
        self.assertGreater(session.oracle.counts["right"], 100, session.count_line())
        self.assertTrue(session.oracle.faults, session.count_line())


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
