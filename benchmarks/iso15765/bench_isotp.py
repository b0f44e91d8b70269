"""ISO 15765-2 throughput of linkserv_j2534 on the simulated J2534 device
(or of linkserv_vector on the simulated XL library, --server vector).

A 4095-byte UDS response (block size 0, STmin 0 both ways, N_Br 0) on a
500 kbit/s timed bus: reports the achieved payload rate as a fraction of the
bus's limit for that transfer (every frame of the transfer back to back) and
the server's CPU time per CAN frame. A second run on the instant bus shows
what the server itself can do when the bus does not limit it. With --canfd
(linkserv_vector only) the transfer runs in 64-byte CAN FD frames with the
bit-rate switch, 500 kbit/s arbitration and 2 Mbit/s data phase.

    python3 benchmarks/iso15765/bench_isotp.py [--build build] [--runs 5] [--server vector [--canfd]]
"""

import argparse
import os
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import isotp_session as s  # noqa: E402
import serverharness as h  # noqa: E402

BITRATE = 500000
DATA_BITRATE = 2000000
CANFD = False  # set by --canfd
ANSWER = bytes([0x62, 0x01, 0x00]) + bytes((i * 13) & 0xFF for i in range(4092))


def frame_bits(length, ext29=False, fd=False):
    # The simulator's nominal frame time: 47 + 8n bits (11-bit identifiers),
    # 67 + 8n (29-bit), inter-frame space included, no stuff bits; CAN FD
    # frames 4 more CRC bits up to 16 bytes, 8 more above.
    return (67 if ext29 else 47) + (8 if length > 16 else 4) * fd + 8 * length


def frame_us(length, ext29=False, fd=False, brs=False):
    # With the bit-rate switch the arbitration and end bits (30, or 49 for
    # 29-bit identifiers) run at the nominal rate, the rest at the data rate.
    bits = frame_bits(length, ext29, fd)
    if not (fd and brs):
        return bits * 1e6 / BITRATE
    nominal = 49 if ext29 else 30
    return nominal * 1e6 / BITRATE + (bits - nominal) * 1e6 / DATA_BITRATE


def scenario(timing):
    ecu = s.uds_ecu("engine", 0x7E0, 0x7E8, [s.service(b"\x22\x01\x00", [ANSWER])],
                    block_size=0, stmin=0, padding="AA", can_fd=CANFD)
    bus = {"bitrate": BITRATE, "timing": timing}
    if CANFD:
        bus["data_bitrate"] = DATA_BITRATE
    return {"bus": bus, "ecus": [ecu]}


def read_pcap(path):
    frames = []
    with open(path, "rb") as f:
        header = f.read(24)
        magic = struct.unpack("<I", header[:4])[0]
        nanos = magic == 0xA1B23C4D
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                break
            sec, frac, incl, _ = struct.unpack("<IIII", rec)
            data = f.read(incl)
            can_id, length, flags = struct.unpack(">IBB", data[:6])
            t = sec + frac / (1e9 if nanos else 1e6)
            fd, brs = incl == 72, bool(flags & 0x01)
            frames.append((t, can_id & 0x1FFFFFFF, bool(can_id & 0x80000000), data[8:8 + length], fd, brs))
    return frames


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def transfers(frames):
    """(first frame index, last consecutive frame index) of each response."""
    out = []
    start = None
    for i, (_, can_id, _, data, _, _) in enumerate(frames):
        if can_id != 0x7E8 or not data:
            continue
        kind = data[0] >> 4
        if kind == 1:
            start = i
        elif kind == 2 and start is not None:
            first = frames[start][3]
            total = ((first[0] & 0x0F) << 8) | first[1]
            carried = len(first) - 2 + sum(len(f[3]) - 1 for f in frames[start + 1:i + 1]
                                           if f[1] == 0x7E8 and f[3][0] >> 4 == 2)
            if carried >= total:
                out.append((start, i))
                start = None
    return out


def run(timing, runs):
    session = s.Session(scenario(timing), pcap=True, trace=False)
    try:
        assert session.open_link(0).code == 0
        for p, v in ((s.CP_BLOCK_SIZE, 0), (s.CP_STMIN, 0), (s.CP_BR, 0)):
            assert session.set_single(0, p, v) == [], p
        if CANFD:
            assert session.set_phys(0, BITRATE, fd_baudrate=DATA_BITRATE) == []
            assert session.set_single(0, s.CP_CANFD_LENGTH_CODE, 15) == []
        cpu = []
        for _ in range(runs):
            before = cpu_seconds(session.server.proc.pid)
            t0 = time.monotonic()
            got = session.cop(0, b"\x22\x01\x00", timeout=30)
            wall = time.monotonic() - t0
            cpu.append((cpu_seconds(session.server.proc.pid) - before, wall))
            res = s.results(got)
            assert len(res) == 1 and res[0].data == ANSWER, got
        session.close_link(0)
    finally:
        session.close()
    frames = read_pcap(session.pcap_path)
    session.remove()
    figures = []
    for (first, last), (cpu_s, wall) in zip(transfers(frames), cpu):
        span = frames[first:last + 1]
        limit_us = sum(frame_us(len(f[3]), f[2], f[4], f[5]) for f in span)
        first = span[0]
        achieved_us = (span[-1][0] - first[0]) * 1e6 + frame_us(len(first[3]), first[2], first[4], first[5])
        figures.append({"frames": len(span), "limit_us": limit_us, "achieved_us": achieved_us,
                        "ratio": limit_us / achieved_us, "cpu_us_per_frame": cpu_s * 1e6 / len(span),
                        "wall_ms": wall * 1e3})
    return figures


def report(name, figures, bus_limited=True):
    ratio = statistics.median(f["ratio"] for f in figures)
    cpu = statistics.median(f["cpu_us_per_frame"] for f in figures)
    wall = statistics.median(f["wall_ms"] for f in figures)
    f0 = figures[0]
    print("%s bus: %d frames per transfer (median of %d runs)" % (name, f0["frames"], len(figures)))
    if bus_limited:
        print("  bus limit %.1f ms, achieved %.1f ms (first frame start to last frame end)"
              % (f0["limit_us"] / 1e3, statistics.median(f["achieved_us"] for f in figures) / 1e3))
        print("  payload rate / bus limit: %.3f" % ratio)
    print("  server CPU time per CAN frame: %.1f us (the serving loop polls without pause)" % cpu)
    print("  client round trip (request to final acknowledgement): %.1f ms, %.1f us per frame"
          % (wall, wall * 1e3 / f0["frames"]))
    return ratio


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--server", choices=h.SERVERS, default="j2534")
    parser.add_argument("--canfd", action="store_true", help="64-byte CAN FD frames (linkserv_vector)")
    args, _ = parser.parse_known_args()
    if args.canfd and args.server != "vector":
        parser.error("--canfd needs --server vector")
    global CANFD
    CANFD = args.canfd
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    os.environ["ZV_SERVER"] = h.SERVER = args.server
    h.enter_private_network()
    print("linkserv_%s, %s" % (args.server, "CAN FD 64-byte frames, 500 kbit/s / 2 Mbit/s"
                                              if CANFD else "classic CAN"))
    timed = run("timed", args.runs)
    ratio = report("timed %s" % ("500 kbit/s / 2 Mbit/s" if CANFD else "500 kbit/s"), timed)
    instant = run("instant", args.runs)
    report("instant", instant, bus_limited=False)
    print("goal: payload rate >= 0.95 of the bus limit: %s" % ("met" if ratio >= 0.95 else "NOT met"))


if __name__ == "__main__":
    main()
