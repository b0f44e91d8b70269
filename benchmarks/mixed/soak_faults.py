#!/usr/bin/env python3
"""The seeded session with faults (tests/e2e/fault_session.py), as long as
asked: every link type of the server at once, the simulators' faults
injected at times drawn from the seed, every ComPrimitive judged. Prints
one line of counts, the first violations with the seed and the step, the
server's RSS at the start, middle and end and its CPU, and whether the run
met its goal: no violation, exit code 0, no sanitizer report, RSS at the end
within 10 % (and 2 MB) of the middle. Exit code 0 only then.

    benchmarks/mixed/soak_faults.py [--build build-rel] [--server j2534|vector] [--seed 1] [--minutes 20]
        [--log events.txt]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

import benchlib  # noqa: E402
import fault_session as fs  # noqa: E402
import serverharness as h  # noqa: E402


def flat(samples):
    """RSS at the end within 10 % (at least 2 MB) of the middle's."""
    if len(samples) < 3:
        return True
    mid, last = samples[len(samples) // 2][1], samples[-1][1]
    return last <= mid + max(2048, mid // 10)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--server", choices=h.SERVERS, default="j2534")
    parser.add_argument("--seed", default="1")
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--sample-s", type=float, default=10.0, help="seconds between RSS samples")
    parser.add_argument("--log", help="write every ComPrimitive's events to this file")
    parser.add_argument("--leave-out", action="append", default=[], metavar="KIND",
                        help="a fault kind or act the session leaves out (again for more); "
                             "--leave-out list names them")
    args = parser.parse_args()
    if args.leave_out == ["list"]:
        print("\n".join(fs.KINDS))
        return 0
    if args.log:
        os.environ["ZV_FAULT_SESSION_LOG"] = os.path.abspath(args.log)
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["ZV_SERVER"] = h.SERVER = args.server
    h.enter_private_network()
    print(benchlib.load_line("before"))
    session = fs.FaultSession(args.seed, left_out={kind: "--leave-out" for kind in args.leave_out})
    failure = None
    try:
        session.set_up()
        session.run(args.minutes * 60, sample_every=args.sample_s)
    except (fs.Failure, EOFError, OSError) as e:
        failure = "%s: %s" % (type(e).__name__, e)
    code, sanitizer, stderr = session.close()
    session.remove()
    print("%s server, seed %s, %.1f min" % (args.server, args.seed, args.minutes))
    print(session.left_out_line())
    print(session.count_line())
    print(session.violation_line())
    print(session.switch_line())
    print(session.injection_line())
    for v in session.violations():
        print("VIOLATION " + v)
    print(session.rss_line())
    print("server exit code %d%s" % (code, ", sanitizer report" if sanitizer else ""))
    print(benchlib.load_line("after"))
    met = not failure and not session.violations() and code == 0 and not sanitizer and flat(session.samples)
    if failure:
        print("FAILED: " + failure)
    if code != 0 or sanitizer:
        print(stderr[-4000:])
    print("goal (no violation, exit code 0, flat RSS): %s" % ("met" if met else "NOT met"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
