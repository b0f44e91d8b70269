"""Bus monitor of linkserv_j2534 on a fully loaded simulated bus.

Scenario traffic floods the timed 500 kbit/s and 1 Mbit/s bus with
back-to-back 8-byte frames, each carrying its running number, for 10 s
while a monitor link records controller 0. Reports records received per
frame on the bus during the monitored time (goal 1.000), frames lost or
duplicated, whether the records are in order with monotonic time stamps,
and the server's CPU time per frame.

    python3 benchmarks/bus_monitor/bench_monitor.py [--build build-rel] [--seconds 10]
"""

import argparse
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import capture  # noqa: E402
import isotp_session as s  # noqa: E402
import serverharness as h  # noqa: E402
import zvclient as zv  # noqa: E402

MONITOR = 382
FLOOD_ID = 0x123


def frame_bits(length):
    return 47 + 8 * length  # the simulator's nominal frame time, 11-bit identifier


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def run(bitrate, seconds):
    per_second = bitrate // frame_bits(8)
    count = per_second * seconds
    scenario = {"bus": {"bitrate": bitrate, "timing": "timed"},
                "traffic": [{"name": "flood", "id": "%X" % FLOOD_ID, "data": "00 00 00 00 11 22 33 44",
                             "period_us": 0, "start_ms": 1500, "count": count, "counter_bytes": 4}]}
    session = s.Session(scenario, pcap=True, trace=False)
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
        "batches": len(results),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build-rel"))
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    h.enter_private_network()
    for bitrate in (500000, 1000000):
        r = run(bitrate, args.seconds)
        print("%d bit/s, %d s of back-to-back 8-byte frames:" % (bitrate, args.seconds))
        print("  records / frames on the bus: %d / %d = %.3f" % (r["records"], r["bus_frames"], r["ratio"]))
        print("  lost %d, duplicated %d, in order %s, time stamps monotonic %s, %d batches"
              % (r["lost"], r["duplicated"], r["in_order"], r["monotonic"], r["batches"]))
        print("  server CPU time per frame: %.2f us" % r["cpu_us_per_frame"])


if __name__ == "__main__":
    main()
