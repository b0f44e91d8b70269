#!/usr/bin/env python3
"""TP2.0 throughput of linkserv_j2534 on the simulated J2534 device (or of
linkserv_vector on the simulated XL library with --server vector).

A 4095-byte KWP2000 answer from the simulator's TP2.0 ECU, sent in blocks of
the tester's block size (15) on a 500 kbit/s timed bus, each block ended by
the tester's acknowledgement. Reports the achieved payload rate as a
fraction of the limit that the transfer's own frames allow: every data
frame and acknowledgement on the bus for its bit time, each data frame no
earlier than T3 (the tester's, which the ECU honours) after the ECU's
previous one, and after an acknowledgement request no earlier than the end
of the acknowledgement. The limit is computed from the frames in the
capture, so the only time it does not count is the tester's own delay.
Beside it, the server's CPU time over each answer's ComPrimitive (request
to final acknowledgement) as a share of one core. Both figures side by side
with the serving loop as it was (ZELVORN_LEGACY_SERVING_LOOP=1: polling
without pause).

    python3 benchmarks/tp20/bench_tp20.py [--build build-rel] [--runs 5] [--t3 0] [--server vector]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

import isotp_session as s  # noqa: E402
import serverharness as h  # noqa: E402
import tp20_pcap as tp  # noqa: E402
from benchlib import cpu_seconds, load_line  # noqa: E402

BITRATE = 500000
LINK = 200
ECU_RX, TESTER_RX = 0x740, 0x300
ANSWER = bytes([0x61, 0x01]) + bytes((i * 13) & 0xFF for i in range(4093))
A101 = 101
T72_T3, T72_TCT, A101_P3MIN = 25, 13, 12
MODES = (("old loop", {"ZELVORN_LEGACY_SERVING_LOOP": "1"}), ("now", {}))
SHARE_GOAL = 0.10


def frame_us(length):
    # The simulator's nominal frame time: 47 + 8n bits with 11-bit identifiers.
    return (47 + 8 * length) * 1e6 / BITRATE


def scenario():
    ecu = {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
           "t1": "8A", "t3": "00", "services": [{"request": "21 01", "answers": [ANSWER.hex(" ")]}]}
    return {"bus": {"bitrate": BITRATE, "timing": "timed"}, "ecus": [ecu]}


def transfers(frames, t3_us):
    """(limit, achieved) in microseconds of each answer in the capture."""
    out = []
    span = None
    for f in frames:
        if f.kind == "data" and f.ident == TESTER_RX and len(f.data) >= 3 and span is None \
                and ((f.data[1] & 0x0F) << 8 | f.data[2]) == len(ANSWER):
            span = []
        if span is None:
            continue
        if f.ident in (ECU_RX, TESTER_RX):
            span.append(f)
        if f.kind == "data" and f.ident == TESTER_RX and f.last:
            data = [x for x in span if x.kind == "data" and x.ident == TESTER_RX]
            limit = frame_us(len(data[0].data))
            for prev, cur in zip(data, data[1:]):
                wait = frame_us(1) if prev.wants_ack else 0.0
                limit += max(t3_us, wait) + frame_us(len(cur.data))
            achieved = (data[-1].time - data[0].time) * 1e6 + frame_us(len(data[0].data))
            out.append((limit, achieved, len(data)))
            span = None
    return out


def run(runs, t3, env):
    session = s.Session(scenario(), pcap=True, trace=False, env=env)
    shares = []
    try:
        assert session.open_link(LINK).code == 0
        data = session.read_altl(LINK)[:A101 + 72]
        data[A101 + T72_T3:A101 + T72_T3 + 4] = t3.to_bytes(4, "big")
        data[A101 + T72_TCT:A101 + T72_TCT + 4] = (100000).to_bytes(4, "big")
        data[A101_P3MIN:A101_P3MIN + 4] = (10).to_bytes(4, "big")
        assert session.write_altl(LINK, data) == []
        got = session.cop(LINK, b"", num_send=0, num_recv=0, cop_type=1)
        assert s.error_codes(got) == [], got
        pid = session.server.proc.pid
        for _ in range(runs):
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            got = session.cop(LINK, bytes.fromhex("2101"), timeout=60)
            shares.append((cpu_seconds(pid) - cpu0) / (time.monotonic() - t0))
            res = s.results(got)
            assert len(res) == 1 and res[0].data == ANSWER, got
        session.cop(LINK, b"", num_send=0, num_recv=0, cop_type=2)
        session.close_link(LINK)
    finally:
        session.close()
    frames = tp.decode(session.pcap_path)
    session.remove()
    # The tester's T3 as the ECU decodes it from the parameter request.
    t3_us = 0.0
    for f in frames:
        if f.kind == "params" and f.ident == ECU_RX:
            b = f.data[4]
            t3_us = (b & 0x3F) * (100, 1000, 10000, 100000)[b >> 6]
    return transfers(frames, t3_us), t3_us, statistics.median(shares)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--t3", type=int, nargs="*", default=[0, 50],
                        help="CPM_XQTP_T3 values to run, in 100 us (default 0 and the set's default 50)")
    parser.add_argument("--server", choices=h.SERVERS, default="j2534")
    args, _ = parser.parse_known_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["ZV_SERVER"] = h.SERVER = args.server
    h.enter_private_network()
    print("linkserv_%s" % args.server)
    print(load_line("at the start"))
    ok = share_ok = True
    for t3 in args.t3:
        rows = {}
        for name, env in MODES:
            figures, t3_us, share = run(args.runs, t3, env)
            rows[name] = {"limit": statistics.median(f[0] for f in figures),
                          "achieved": statistics.median(f[1] for f in figures),
                          "ratio": statistics.median(limit / achieved for limit, achieved, _ in figures),
                          "share": share, "frames": figures[0][2]}
        print("\nTP2.0 4095-byte answer, T3 %.1f ms, timed 500 kbit/s bus: %d data frames (median of %d runs)"
              % (t3_us / 1e3, rows["now"]["frames"], args.runs))
        print("  %-64s %12s %12s" % ("", "old loop", "now"))
        for label, key, form in (("transfer limit from its own frames and T3 (ms)", "limit", "%.1f"),
                                 ("achieved: first to last data frame on the bus (ms)", "achieved", "%.1f"),
                                 ("payload rate / limit", "ratio", "%.3f"),
                                 ("server CPU in cores (CPU time / wall time of the ComPrimitive)",
                                  "share", "%.3f")):
            scale = 1e-3 if key in ("limit", "achieved") else 1
            print("  %-64s %12s %12s" % (label, form % (rows["old loop"][key] * scale),
                                         form % (rows["now"][key] * scale)))
        ok = ok and rows["now"]["ratio"] >= 0.95
        share_ok = share_ok and rows["now"]["share"] < SHARE_GOAL
    print("\n" + load_line("at the end"))
    print("goal: payload rate >= 0.95 of the limit: %s" % ("met" if ok else "NOT met"))
    print("goal: server CPU below %.2f of a core: %s" % (SHARE_GOAL, "met" if share_ok else "NOT met"))
    return 0 if ok and share_ok else 1


if __name__ == "__main__":
    sys.exit(main())
