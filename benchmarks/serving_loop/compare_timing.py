#!/usr/bin/env python3
"""The timings the server keeps, with the serving loop as it was
(ZELVORN_LEGACY_SERVING_LOOP=1: polling without pause) and as it is, from
the simulator's capture of a timed 500 kbit/s bus: the ECU's separation
time STmin between the server's consecutive frames (2 ms, and 0.5 ms, which
the layer keeps as 1 ms like every STmin byte F1-F9), the
P3 pause between an answer and the next request, and the tester-present
period of a link. Each row gives the shortest and the median of what the
capture shows; a rest that ends late would show in the medians, one that
ends early in the shortest.

    python3 benchmarks/serving_loop/compare_timing.py [--build build-rel] [--server vector]
"""

import argparse
import os
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

import capture  # noqa: E402
import isotp_session as s  # noqa: E402
import serverharness as h  # noqa: E402
from benchlib import load_line  # noqa: E402

MODES = (("old loop", {"ZELVORN_LEGACY_SERVING_LOOP": "1"}), ("now", {}))
REQUEST = bytes([0x2E, 0xF1, 0x90]) + bytes(range(60))  # 9 consecutive frames
P3MIN, TP_TIME, TP_HANDLING, TP_MESSAGE, TP_LENGTH = 20, 52, 56, 58, 70
BITRATE = 500000


def frame_us(length):
    return (47 + 8 * length) * 1e6 / BITRATE


def scenario(stmin):
    services = [s.service(REQUEST[:3], ["6E F1 90"], prefix=True), s.service(b"\x3E\x00", ["7E 00"]),
                s.service(b"\x22\xF1\x90", ["62 F1 90 01"])]
    ecu = s.uds_ecu("engine", 0x7E0, 0x7E8, services, block_size=0, stmin=stmin, padding="AA")
    return {"bus": {"bitrate": BITRATE, "timing": "timed"}, "ecus": [ecu]}


def session(stmin, env):
    ss = s.Session(scenario(stmin), pcap=True, trace=False, env=env)
    assert ss.open_link(0).code == 0
    return ss


def frames_of(ss):
    ss.close_link(0)
    ss.close()
    ss.close = lambda: 0
    frames = capture.read(ss.pcap_path)
    ss.remove()
    return frames


def stmin_gaps(stmin, env, runs=10):
    """Microseconds between the end of one consecutive frame of the server
    and the start of the next."""
    ss = session(stmin, env)
    for _ in range(runs):
        got = ss.cop(0, REQUEST)
        assert s.error_codes(got) == [], got
    frames = [f for f in frames_of(ss) if f.id == 0x7E0]
    gaps = []
    for a, b in zip(frames, frames[1:]):
        if a.data[0] >> 4 in (1, 2) and b.data[0] >> 4 == 2:
            gaps.append(b.time_us - frame_us(len(b.data)) - a.time_us)
    return gaps


def p3_gaps(env, p3_100us=200, runs=10):
    """Microseconds from the end of an answer to the end of the next request."""
    ss = session(0, env)
    altl = ss.read_altl(0)
    altl[P3MIN:P3MIN + 4] = struct.pack(">I", p3_100us)
    assert ss.write_altl(0, altl) == []
    for _ in range(runs):
        got = ss.cop(0, b"\x22\xF1\x90")
        assert s.error_codes(got) == [], got
    frames = [f for f in frames_of(ss) if f.id in (0x7E0, 0x7E8)]
    return [b.time_us - a.time_us for a, b in zip(frames, frames[1:]) if a.id == 0x7E8 and b.id == 0x7E0]


def tester_present_gaps(env, period_100us=1000, seconds=2.0):
    ss = session(0, env)
    altl = ss.read_altl(0)
    altl[TP_TIME:TP_TIME + 4] = struct.pack(">I", period_100us)
    altl[TP_HANDLING] = 1
    altl[TP_MESSAGE:TP_MESSAGE + 12] = b"\x3E\x00".ljust(12, b"\0")
    altl[TP_LENGTH] = 2
    assert ss.write_altl(0, altl) == []
    got = ss.cop(0, b"", num_send=0, num_recv=0, cop_type=1)
    assert s.error_codes(got) == [], got
    time.sleep(seconds)
    frames = [f for f in frames_of(ss) if f.id == 0x7E0 and f.data[1:3] == b"\x3E\x00"]
    return [b.time_us - a.time_us for a, b in zip(frames, frames[1:])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--server", choices=h.SERVERS, default="j2534")
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["ZV_SERVER"] = h.SERVER = args.server
    h.enter_private_network()
    print("linkserv_%s" % args.server)
    print(load_line("at the start"))
    rows = (("STmin 2 ms: end of a consecutive frame to the start of the next (ms)", 2000,
             lambda env: stmin_gaps(0x02, env)),
            # The layer keeps every STmin of 100 to 900 us (F1-F9) as 1 ms.
            ("STmin F5 (0.5 ms, kept as 1 ms): the same (ms)", 1000, lambda env: stmin_gaps(0xF5, env)),
            ("P3 20 ms: end of an answer to the end of the next request (ms)", 20000, p3_gaps),
            ("tester present every 100 ms: between two requests (ms)", 100000, tester_present_gaps))
    print("  %-70s %8s %17s %17s" % ("", "goal", "old loop", "now"))
    print("  %-70s %8s %17s %17s" % ("", "(ms)", "least / median", "least / median"))
    verdicts = []
    for label, goal_us, measure in rows:
        cells = []
        for _, env in MODES:
            gaps = measure(env)
            cells.append("%7.3f / %7.3f" % (min(gaps) / 1e3, statistics.median(gaps) / 1e3))
        print("  %-70s %8.3f %17s %17s" % (label, goal_us / 1e3, cells[0], cells[1]))
        # The goal is the current loop's: its least gap never below the set time.
        verdicts.append((label.split(":")[0], min(gaps) >= goal_us))
    print(load_line("at the end"))
    for text, ok in verdicts:
        print("goal: %-50s least gap at or above the set time: %s" % (text, "met" if ok else "NOT met"))
    return 0 if all(ok for _, ok in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
