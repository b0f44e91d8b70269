"""A long mixed session, run by hand: every CAN link type at once on the
timed 500 kbit/s bus (two ISO 15765-2 links, raw CAN, TP1.6, TP2.0 and a
cyclic ComPrimitive on a link of its own), with the simulated device
handing echoes back out of write order, for as many rounds as fit into
--minutes. The session of tests/e2e/test_mixed_session.py, much longer:
every ComPrimitive must end with its final acknowledgement and the results
and acknowledgements it must bring; the first one that does not ends the
run with its description and exit code 1. Prints the ComPrimitives each
link completed, the echoes read out of write order and the server's CPU.

    python3 benchmarks/mixed/soak_mixed.py [--build build-rel] [--server vector] [--minutes 20]
        [--echo-order 1,0] [--hold-ms 5]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

import benchlib  # noqa: E402
import mixed_session as mixed  # noqa: E402
import serverharness as h  # noqa: E402

NAMES = {0: "ISO 15765-2 link 0", 1: "ISO 15765-2 link 1 (ECU block size 4)", 2: "cyclic ComPrimitives, link 2",
         322: "raw CAN link 322", 260: "TP1.6 link 260", 200: "TP2.0 link 200",
         mixed.BESIDE_CYCLIC: "ordinary ComPrimitives beside them, link 2",
         mixed.KWP_KLINE: "K-line link 320 without a K-line (310)", mixed.KW1281_KLINE: "K-line link 386 (310)"}
ROUNDS_PER_SLICE = 30


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--server", choices=h.SERVERS, default="j2534")
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--echo-order", default="1,0", help="the device's echo_order ('' for bus order)")
    parser.add_argument("--hold-ms", type=int, default=5)
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["ZV_SERVER"] = h.SERVER = args.server
    h.enter_private_network()
    order = tuple(int(x) for x in args.echo_order.split(",")) if args.echo_order else ()
    print(benchlib.load_line("before"))
    session = mixed.MixedSession(echo_order=order, hold_ms=args.hold_ms)
    totals = {link: 0 for link in mixed.lanes()}
    failure = None
    started = time.monotonic()
    cpu_before = benchlib.cpu_seconds(session.s.server.proc.pid)
    try:
        session.set_up()
        end = started + args.minutes * 60
        while time.monotonic() < end:
            done = session.run(ROUNDS_PER_SLICE, deadline_s=600)
            for link, n in done.items():
                totals[link] += n
    except mixed.Failure as e:
        failure = str(e)
    wall = time.monotonic() - started
    cpu = benchlib.cpu_seconds(session.s.server.proc.pid) - cpu_before
    code = session.close()
    late = session.echoes_out_of_order()
    session.remove()
    print("%s server, %.1f min, echo order %s (hold %d ms)" % (args.server, wall / 60, list(order) or "bus order",
                                                               args.hold_ms))
    for link in totals:
        print("  %-44s %7d ComPrimitives ended right" % (NAMES[link], totals[link]))
    print("  echoes read out of write order              %7d" % late)
    print("  server CPU in cores over the session        %7.3f" % (cpu / wall if wall > 0 else 0.0))
    print("  server exit code                            %7d" % code)
    print(benchlib.load_line("after"))
    if failure:
        print("FAILED: " + failure)
        return 1
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
