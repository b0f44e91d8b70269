#!/usr/bin/env python3
"""A KWP2000 session on K-line through linkserv_j2534 and the simulated
J2534 device's K-line ECU model (10400 baud, the ECU's P2 of 25 ms, the
link's default ComParams): a fast initialisation with StartCommunication,
then request after request, each answered with 60 data bytes, then
StopCommunication. Reports, side by side with the serving loop as it was
(ZELVORN_LEGACY_SERVING_LOOP=1: polling without pause), the time of each
step from the client's request to the final acknowledgement, its ratio to
the old loop's (the line's timing, not the server, decides it), and the
server's CPU time over the steps as a share of one core.

    python3 benchmarks/kline/bench_kline.py [--build build-rel] [--requests 20]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

import kline_session as k  # noqa: E402
import serverharness as h  # noqa: E402
from benchlib import cpu_seconds, load_line  # noqa: E402

LINK = 320
ANSWER = bytes([0x61, 0x01]) + bytes((i * 7) & 0xFF for i in range(58))
MODES = (("old loop", {"ZELVORN_LEGACY_SERVING_LOOP": "1"}), ("now", {}))
SHARE_GOAL = 0.10
RATIO_GOAL = 1.05  # a step may take at most this much longer than with the old loop


def scenario():
    return k.scenario(k.kwp_ecu(services=[{"request": "21 01", "answers": [k.hexs(ANSWER)]}]))


def timed(session, pid, data, **kw):
    """(wall seconds, CPU seconds, messages) of one ComPrimitive."""
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    got = session.cop(LINK, data, timeout=20, **kw)
    return time.monotonic() - t0, cpu_seconds(pid) - cpu0, got


def run(requests, env):
    session = k.Session(scenario(), pcap=False, trace=False, env=env)
    try:
        assert session.open_link(LINK).code == 0
        assert session.set_altl(LINK, {}) == []
        pid = session.server.proc.pid
        start_wall, start_cpu, got = timed(session, pid, b"\x81", cop_type=k.STARTCOMM)
        assert k.error_codes(got) == [], got
        walls, cpus = [], []
        for _ in range(requests):
            wall, cpu, got = timed(session, pid, b"\x21\x01")
            res = k.results(got)
            assert k.error_codes(got) == [] and len(res) == 1 and res[0].data == ANSWER, got
            walls.append(wall)
            cpus.append(cpu)
        stop_wall, stop_cpu, got = timed(session, pid, b"", cop_type=k.STOPCOMM, num_recv=0)
        assert session.close_link(LINK).code == 0
    finally:
        session.close()
        session.remove()
    total_wall = start_wall + sum(walls) + stop_wall
    total_cpu = start_cpu + sum(cpus) + stop_cpu
    return {"start": start_wall * 1e3, "request": statistics.median(walls) * 1e3, "stop": stop_wall * 1e3,
            "share": total_cpu / total_wall}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["ZV_SERVER"] = h.SERVER = "j2534"
    h.enter_private_network()
    print("linkserv_j2534, KWP2000 on K-line (link %d)" % LINK)
    print(load_line("at the start"))
    got = {name: run(args.requests, env) for name, env in MODES}
    old, now = got["old loop"], got["now"]
    print("\nKWP2000 session: fast init, %d requests with 60-byte answers, stop (medians)" % args.requests)
    print("  (each step from the client's request to its final acknowledgement)")
    print("  %-62s %12s %12s" % ("", "old loop", "now"))
    for label, key in (("StartCommunication with fast initialisation (ms)", "start"),
                       ("request 21 01 and its 60-byte answer (ms)", "request"),
                       ("StopCommunication (ms)", "stop")):
        print("  %-62s %12.1f %12.1f" % (label, old[key], now[key]))
    ratio = now["request"] / old["request"]
    print("  %-62s %12s %12.3f" % ("request time now / old loop", "", ratio))
    print("  %-62s %12.3f %12.3f" % ("server CPU in cores over the session (CPU time / wall time)",
                                      old["share"], now["share"]))
    print("\n" + load_line("at the end"))
    print("goal: server CPU below %.2f of a core: %s" % (SHARE_GOAL, "met" if now["share"] < SHARE_GOAL else "NOT met"))
    print("goal: a request takes at most %.2f x the old loop's time: %s"
          % (RATIO_GOAL, "met" if ratio <= RATIO_GOAL else "NOT met"))
    return 0 if now["share"] < SHARE_GOAL and ratio <= RATIO_GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
