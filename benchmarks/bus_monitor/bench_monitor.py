#!/usr/bin/env python3
"""Bus monitor of linkserv_j2534 on a fully loaded simulated bus.

Scenario traffic floods the timed 500 kbit/s and 1 Mbit/s bus with
back-to-back 8-byte frames, each carrying its running number, for 10 s
while a monitor link records controller 0. Reports records received per
frame on the bus during the monitored time (goal 1.000), frames lost or
duplicated, whether the records are in order with monotonic time stamps,
and the server's CPU time per frame and as a share of one core, side by side
with the serving loop as it was (ZELVORN_LEGACY_SERVING_LOOP=1: polling
without pause).

    python3 benchmarks/bus_monitor/bench_monitor.py [--build build-rel] [--seconds 10]
"""

import argparse
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))

import capture  # noqa: E402
import isotp_session as s  # noqa: E402
import serverharness as h  # noqa: E402
import zvclient as zv  # noqa: E402
from benchlib import cpu_seconds, load_line  # noqa: E402

MONITOR = 382
FLOOD_ID = 0x123
MODES = (("old loop", {"ZELVORN_LEGACY_SERVING_LOOP": "1"}), ("now", {}))


def frame_bits(length):
    return 47 + 8 * length  # the simulator's nominal frame time, 11-bit identifier


def m418(flush_size=512, period=1000, mask=1):
    return struct.pack(">IIBIIB", flush_size, period, mask, 0, 0, 0).ljust(418, b"\0")


def records_of(data):
    out = []
    at = 0
    while at < len(data):
        _, ident, _, stamp, n, flags = struct.unpack(">BIBIBB", data[at:at + 12])
        out.append((ident, stamp, data[at + 12:at + 12 + n]))
        at += 12 + n
    return out


def run(bitrate, seconds, env):
    per_second = bitrate // frame_bits(8)
    count = per_second * seconds
    scenario = {"bus": {"bitrate": bitrate, "timing": "timed"},
                "traffic": [{"name": "flood", "id": "%X" % FLOOD_ID, "data": "00 00 00 00 11 22 33 44",
                             "period_us": 0, "start_ms": 1500, "count": count, "counter_bytes": 4}]}
    session = s.Session(scenario, pcap=True, trace=False, env=env)
    client = session.client
    try:
        assert session.open_link(MONITOR).code == 0
        assert session.set_phys(MONITOR, bitrate) == []
        assert session.write_altl(MONITOR, m418()) == []
        hcop = session.next_hcop()
        client.send(zv.comprimitive(MONITOR, hcop, num_send=0, num_recv=0, cop_type=1))
        client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0)
        pid = session.server.proc.pid
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        results = []
        deadline = t0 + 1.5 + seconds + 1.0
        while time.monotonic() < deadline:
            m = client.recv(timeout=0.2)
            if m is not None and m.kind == zv.RESULT and m.link == MONITOR:
                results.append(m)
        cpu = cpu_seconds(pid) - cpu0
        wall = time.monotonic() - t0
        hcop = session.next_hcop()
        client.send(zv.comprimitive(MONITOR, hcop, num_send=0, num_recv=0, cop_type=2))
        results += [m for m in client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                                 timeout=20)
                    if m.kind == zv.RESULT and m.link == MONITOR]
        session.close()
        session.close = lambda: 0
        frames = [f for f in capture.read(session.pcap_path) if f.id == FLOOD_ID]
    finally:
        session.close()
        session.remove()
    recs = [r for m in results for r in records_of(m.data) if r[0] == FLOOD_ID]
    numbers = [struct.unpack(">I", d[:4])[0] for _, _, d in recs]
    on_bus = [struct.unpack(">I", f.data[:4])[0] for f in frames]
    first = numbers[0] if numbers else 0
    monitored = [n for n in on_bus if n >= first]
    stamps = [t for _, t, _ in recs]
    return {
        "bitrate": bitrate,
        "bus_frames": len(monitored),
        "records": len(numbers),
        "ratio": len(numbers) / len(monitored) if monitored else 0.0,
        "lost": len(set(monitored) - set(numbers)),
        "duplicated": len(numbers) - len(set(numbers)),
        "in_order": numbers == sorted(numbers),
        "monotonic": all(a <= b for a, b in zip(stamps, stamps[1:])),
        "cpu_us_per_frame": cpu * 1e6 / max(1, len(monitored)),
        "share": cpu / wall,
        "batches": len(results),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    h.enter_private_network()
    print(load_line("at the start"))
    every = True
    for bitrate in (500000, 1000000):
        got = {name: run(bitrate, args.seconds, env) for name, env in MODES}
        print("\n%d bit/s, %d s of back-to-back 8-byte frames, monitor link %d on controller 0:"
              % (bitrate, args.seconds, MONITOR))
        print("  %-62s %14s %14s" % ("", "old loop", "now"))
        rows = (("records / frames on the bus while monitored",
                 lambda r: "%d/%d" % (r["records"], r["bus_frames"])),
                ("  as a ratio (goal 1.000)", lambda r: "%.3f" % r["ratio"]),
                ("frames lost / duplicated", lambda r: "%d / %d" % (r["lost"], r["duplicated"])),
                ("records in order, time stamps monotonic",
                 lambda r: "%s, %s" % ("yes" if r["in_order"] else "no", "yes" if r["monotonic"] else "no")),
                ("result messages carrying the records", lambda r: "%d" % r["batches"]),
                ("server CPU time per frame on the bus (us)", lambda r: "%.2f" % r["cpu_us_per_frame"]),
                ("server CPU in cores (CPU time / wall time while monitored)", lambda r: "%.3f" % r["share"]))
        for label, cell in rows:
            print("  %-62s %14s %14s" % (label, cell(got["old loop"]), cell(got["now"])))
        now = got["now"]
        every = every and now["lost"] == 0 and now["duplicated"] == 0 and now["in_order"]
    print("\n" + load_line("at the end"))
    print("goal: every frame recorded once, in order: %s" % ("met" if every else "NOT met"))
    return 0 if every else 1


if __name__ == "__main__":
    sys.exit(main())
