#!/usr/bin/env python3
"""linkserv_j2534 on the simulated J2534 device, measured with the serving
loop as it was (polling without pause, ZELVORN_LEGACY_SERVING_LOOP=1) and
as it is, side by side in one run:

- idle CPU: one client connected and nothing running; then an ISO 15765-2
  link open with its tester present running;
- answer latency: from the end of an answer's last frame on the bus
  (simulator capture) to its result message on the client socket;
- ISO 15765-2 throughput of a 4095-byte answer (block size 0, STmin 0 both
  ways, N_Br 0) on a timed bus at each bit rate asked for, as a fraction of
  the bus's limit for that transfer, and on the instant bus in frames per
  second (rounds in which the two loops take turns), against the line rate
  of classic frames at 1 Mbit/s, or of the CAN FD frames at the rates of
  the timed rows; with the server's CPU time per
  frame and its share of one core while the transfer runs (the simulated
  device runs inside the server's process, so its work counts too);
- large messages: a 66000-byte ComPrimitive from the client's first byte to
  acknowledgement 201, and a 66000-byte result from the end of its last
  frame on the bus to the client;
- with `--only kline` (linkserv_j2534): the 500 kbit/s transfer with a
  KWP2000 K-line link beside it, on the device's CAN and K-line channels at
  once: CAN alone, the K-line link open but not started (the simulated ECU
  asleep: what the simulator's K-line channel costs by itself), started and
  idle, and running requests (60-byte answers, one every 200 ms at most);
  the idle CPU of each, and a K-line request's time beside the transfers
  against its time with the K-line link alone.

    python3 benchmarks/iso15765/bench_isotp.py [--build build-rel] [--runs 5]
        [--bitrate 500k --bitrate 1M] [--only idle,latency,throughput,large,kline]
        [--kline-seconds 3] [--server vector [--canfd]]

--server vector runs linkserv_vector on the simulated XL library instead;
--canfd (linkserv_vector) sends the transfers in 64-byte CAN FD frames with
the bit-rate switch, 2 Mbit/s in the data phase (goal 0.95 of the bus limit).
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

import isotp_session as s  # noqa: E402
import kline_session as k  # noqa: E402
import serverharness as h  # noqa: E402
import zvclient as zv  # noqa: E402
from benchlib import cpu_seconds, load_line  # noqa: E402

BITRATES = {"125k": 125000, "250k": 250000, "500k": 500000, "1M": 1000000}
ANSWER = bytes([0x62, 0x01, 0x00]) + bytes((i * 13) & 0xFF for i in range(4092))
LARGE = 66000
LARGE_ANSWER = bytes([0x76, 0x01]) + bytes((i * 7) & 0xFF for i in range(LARGE - 2))
LARGE_REQUEST = bytes([0x36, 0x01]) + bytes((i * 5) & 0xFF for i in range(LARGE - 2))
A163_P3MIN = 20
MODES = (("legacy", {"ZELVORN_LEGACY_SERVING_LOOP": "1"}), ("now", {}))
# CPU share goals while a transfer runs, by timed bit rate.
SHARE_GOALS = {500000: 0.10, 1000000: 0.15}
SHARE_GOAL_CANFD = 0.10
SHARE_KEY = "server CPU in cores (CPU time / wall time, request to final ack.)"
# 8-byte frames with 11-bit identifiers on a 1 Mbit/s bus, back to back.
LINE_RATE_1M = 1000000 / (47 + 64)
DATA_BITRATE = 2000000
CANFD = False  # --canfd
# Rounds of the instant-bus section: each runs both loops, in turns, so that
# the machine's load changes alike for both.
INSTANT_ROUNDS = 3
# The K-line link beside the transfers (--only kline).
KLINE_LINK = 320
KLINE_REQUEST = b"\x21\x01"
KLINE_ANSWER = bytes([0x61, 0x01]) + bytes((i * 7) & 0xFF for i in range(58))
KLINE_PERIOD = 0.2  # a request starts at most this often
KLINE_RATIO_GOAL = 1.05  # beside the transfers a request may take at most this much longer
IDLE_SHARE_GOAL = 0.05


def frame_bits(length, ext29=False, fd=False):
    # The simulator's nominal frame time: 47 + 8n bits (11-bit identifiers),
    # 67 + 8n (29-bit), inter-frame space included, no stuff bits; CAN FD
    # frames 4 more CRC bits up to 16 bytes, 8 more above.
    return (67 if ext29 else 47) + (8 if length > 16 else 4) * fd + 8 * length


def line_rate(bitrate):
    """Frames per second of the answer's full frames back to back on the
    timed bus: 8-byte classic frames, or 64-byte CAN FD frames with the
    bit-rate switch (11-bit identifiers)."""
    if not CANFD:
        return bitrate / frame_bits(8)
    return 1e6 / frame_us((0, 0, False, bytes(64), True, True), bitrate)


def canfd_no_1m_note():
    """Why the CAN FD run has no 1 Mbit/s row unless asked for."""
    bits = frame_bits(64, fd=True)
    return ("no 1Mbit/s row by default: the %d Mbit/s data phase carries %d of a 64-byte frame's %d bits, so at "
            "1 Mbit/s a frame takes %.1f us instead of %.1f and the row repeats the 500 kbit/s one "
            "(--bitrate 1M adds it)" % (DATA_BITRATE // 1000000, bits - 30, bits,
                                        frame_us((0, 0, False, bytes(64), True, True), 1000000),
                                        frame_us((0, 0, False, bytes(64), True, True), 500000)))


def frame_us(frame, bitrate):
    # With the bit-rate switch the arbitration and end bits (30, or 49 for
    # 29-bit identifiers) take the nominal bit time, the rest the data bit time.
    _, _, ext29, data, fd, brs = frame
    bits = frame_bits(len(data), ext29, fd)
    if not (fd and brs):
        return bits * 1e6 / bitrate
    nominal = 49 if ext29 else 30
    return nominal * 1e6 / bitrate + (bits - nominal) * 1e6 / DATA_BITRATE


def scenario(timing, bitrate, kline=False):
    services = [s.service(b"\x22\x01\x00", [ANSWER]), s.service(b"\x22\xF1\x90", ["62 F1 90 01"]),
                s.service(b"\x22\x01\x01", [LARGE_ANSWER]), s.service(b"\x36\x01", ["76 01"], prefix=True),
                s.service(b"\x3E\x00", ["7E 00"])]
    ecu = s.uds_ecu("engine", 0x7E0, 0x7E8, services, block_size=0, stmin=0, padding="AA", can_fd=CANFD)
    bus = {"bitrate": bitrate, "timing": timing}
    if CANFD:
        bus["data_bitrate"] = DATA_BITRATE
    out = {"bus": bus, "ecus": [ecu]}
    if kline:
        out["kline_ecus"] = [k.kwp_ecu(services=[{"request": k.hexs(KLINE_REQUEST), "answers": [k.hexs(KLINE_ANSWER)]}])]
    return out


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
            frames.append((t, can_id & 0x1FFFFFFF, bool(can_id & 0x80000000), data[8:8 + length],
                           incl == 72, bool(flags & 0x01)))
    return frames


class NA(str):
    """A figure that could not be had; the text says why."""


def transfers(frames):
    """(first frame index, last consecutive frame index) of each long response."""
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
            head = 6
            if total == 0:
                total = struct.unpack(">I", first[2:6])[0]
                head = 2
            carried = len(first) - (8 - head) + sum(len(f[3]) - 1 for f in frames[start + 1:i + 1]
                                                    if f[1] == 0x7E8 and f[3][0] >> 4 == 2)
            if carried >= total:
                out.append((start, i))
                start = None
    return out


class Bench:
    """One server on the simulator for one mode of the serving loop."""

    def __init__(self, mode_env, timing="instant", bitrate=500000, pcap=False, kline=False):
        self.bitrate = bitrate
        self.session = s.Session(scenario(timing, bitrate, kline), pcap=pcap, trace=False, env=mode_env)
        self.pid = self.session.server.proc.pid

    def open_iso_link(self):
        ss = self.session
        assert ss.open_link(0).code == 0
        if self.bitrate != 500000 or CANFD:
            codes = ss.set_phys(0, self.bitrate, fd_baudrate=DATA_BITRATE if CANFD else 0)
            assert codes == [], "bit rate %d refused: %r" % (self.bitrate, codes)
        if CANFD:
            assert ss.set_single(0, s.CP_CANFD_LENGTH_CODE, 15) == []
        for p, v in ((s.CP_BLOCK_SIZE, 0), (s.CP_STMIN, 0), (s.CP_BR, 0)):
            assert ss.set_single(0, p, v) == [], p
        # No pause between a response and the next request: every run
        # measures the transfer, not the P3 time left from the run before.
        altl = ss.read_altl(0)
        altl[A163_P3MIN:A163_P3MIN + 4] = bytes(4)
        assert ss.write_altl(0, altl) == []

    def cpu_over(self, seconds):
        before = cpu_seconds(self.pid)
        time.sleep(seconds)
        return (cpu_seconds(self.pid) - before) / seconds

    def timed_result(self, data, timeout=30):
        """Sends a ComPrimitive; (client send time, result arrival time, result
        message), wall clock, the arrival taken as the message is complete."""
        ss = self.session
        hcop = ss.next_hcop()
        body = zv.comprimitive(0, hcop, data=data, expected=[zv.expected_response(0, 1)])
        t0 = time.time()
        ss.client.send(body)
        result, arrival = None, None
        deadline = time.monotonic() + timeout
        while True:
            m = ss.client.recv(max(0.0, deadline - time.monotonic()))
            now = time.time()
            if m is None:
                raise TimeoutError("no final acknowledgement for hCop 0x%X" % hcop)
            if m.kind == zv.RESULT and m.hcop == hcop:
                result, arrival = m, now
            if m.kind == zv.ACK and m.hcop == hcop and m.code not in (0, 201, 203, 204):
                raise AssertionError("acknowledgement %d" % m.code)
            if m.kind == zv.ACK and m.hcop == hcop and m.code == 0:
                return t0, arrival, result

    def close_link_only(self):
        assert self.session.close_link(0).code == 0

    def close(self):
        self.session.close_link(0)
        self.session.close()

    def frames(self):
        frames = read_pcap(self.session.pcap_path)
        self.session.remove()
        return frames


# ---- the measurements, each for one mode ----------------------------------------

def measure_idle(env, seconds):
    b = Bench(env)
    try:
        time.sleep(0.3)
        no_link = b.cpu_over(seconds)
        b.open_iso_link()
        b.timed_result(b"\x3E\x00")  # the link is in communication; tester present runs
        time.sleep(0.3)
        link_open = b.cpu_over(seconds)
        b.close()
    finally:
        b.session.remove()
    return {"idle, no link open (share of one core)": no_link,
            "idle, ISO 15765-2 link open, tester present (share of one core)": link_open}


def measure_latency(env, count):
    b = Bench(env, timing="timed", pcap=True)
    arrivals = []
    try:
        b.open_iso_link()
        for _ in range(count):
            _, arrival, _ = b.timed_result(b"\x22\xF1\x90")
            arrivals.append(arrival)
        b.close()
    finally:
        frames = b.frames()
    answers = [t for t, can_id, _, data, _, _ in frames if can_id == 0x7E8 and data[:4] == b"\x04\x62\xF1\x90"]
    lat = sorted((a - f) * 1e3 for a, f in zip(arrivals, answers))
    p99 = lat[min(len(lat) - 1, int(round(0.99 * (len(lat) - 1))))]
    return {"answer latency, median (ms)": statistics.median(lat),
            "answer latency, 99th percentile (ms)": p99}


def measure_throughput(env, timing, bitrate, runs):
    b = Bench(env, timing=timing, bitrate=bitrate, pcap=True)
    walls, cpus = [], []
    try:
        b.open_iso_link()
        for _ in range(runs):
            cpu0 = cpu_seconds(b.pid)
            t0, _, res = b.timed_result(b"\x22\x01\x00")
            walls.append(time.time() - t0)
            cpus.append(cpu_seconds(b.pid) - cpu0)
            assert res is not None and res.data == ANSWER
        b.close()
    finally:
        frames = b.frames()
    ratios, rates, per_frame, shares = [], [], [], []
    for (first, last), wall, cpu in zip(transfers(frames), walls, cpus):
        span = frames[first:last + 1]
        limit_us = sum(frame_us(f, bitrate) for f in span)
        achieved_us = (span[-1][0] - span[0][0]) * 1e6 + frame_us(span[0], bitrate)
        ratios.append(limit_us / achieved_us)
        rates.append(len(span) / wall)
        per_frame.append(cpu * 1e6 / len(span))
        shares.append(cpu / wall)
    kind = "CAN FD frame" if CANFD else "CAN frame"
    cpu_key = "server CPU time per %s (us)" % kind
    # A transfer shorter than the scheduler's accounting step (the 67 CAN FD
    # frames take half a millisecond on the instant bus) may show no CPU
    # time at all: then there is no figure.
    cpu_frame = statistics.median(per_frame)
    none = NA("no CPU time accounted: the transfer is shorter than the scheduler's accounting step")
    if cpu_frame <= 0:
        cpu_frame = none
    share = statistics.median(shares) if cpu_frame != none else none
    if timing == "timed":
        return {"payload rate / bus limit, %s" % rate_name(bitrate): statistics.median(ratios),
                cpu_key: cpu_frame, SHARE_KEY: share}
    return {"instant bus: %ss per second (request to final acknowledgement)" % kind:
            statistics.median(rates), cpu_key: cpu_frame,
            "instant bus: %ss per second of server CPU time" % kind:
            1e6 / cpu_frame if not isinstance(cpu_frame, NA) else none}


def measure_large(env, runs):
    b = Bench(env, pcap=True)
    to_ack, arrivals = [], []
    try:
        b.open_iso_link()
        ss = b.session
        # Blocks of 100 frames: the instant bus would put all 9428 frames of
        # the answer into the device's receive queue at once.
        assert ss.set_single(0, s.CP_BLOCK_SIZE, 100) == []
        for _ in range(runs):
            hcop = ss.next_hcop()
            body = zv.comprimitive(0, hcop, data=LARGE_REQUEST, expected=[zv.expected_response(0, 1)])
            t0 = time.perf_counter()
            ss.client.send(body)
            ss.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 201,
                                 keep=lambda m: False)
            to_ack.append((time.perf_counter() - t0) * 1e3)
            ss.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                 timeout=60, keep=lambda m: False)
        for _ in range(runs):
            _, arrival, res = b.timed_result(b"\x22\x01\x01", timeout=60)
            assert res is not None and res.data == LARGE_ANSWER
            arrivals.append(arrival)
        b.close()
    finally:
        frames = b.frames()
    ends = [frames[last][0] for first, last in transfers(frames)
            if len(frames[first][3]) > 1 and frames[first][3][:2] == b"\x10\x00"]
    to_client = [(a - e) * 1e3 for a, e in zip(arrivals, ends)]
    return {"66000-byte ComPrimitive: first byte to acknowledgement 201 (ms)":
            statistics.median(to_ack),
            "66000-byte result: last frame on the bus to the client (ms)":
            statistics.median(to_client)}


# ---- a K-line link beside the transfers (--only kline) ----------------------------

class BesideKLine(Bench):
    """The timed 500 kbit/s bus and the K-line ECU model on one device: the
    transfers of the ISO 15765-2 link and the requests of the KWP2000 link
    share one client connection, told apart by their hCops."""

    def __init__(self, mode_env):
        super().__init__(mode_env, timing="timed", bitrate=500000, pcap=True, kline=True)
        self.kline_times = []

    def open_kline_link(self):
        ss = self.session
        assert ss.open_link(KLINE_LINK).code == 0
        altl = ss.read_altl(KLINE_LINK)
        assert ss.write_altl(KLINE_LINK, altl) == []

    def start_kline(self):
        got = self.session.cop(KLINE_LINK, b"\x81", cop_type=k.STARTCOMM, timeout=20)
        assert k.error_codes(got) == [], got

    def window(self, seconds, transfers, kline):
        """Transfers back to back (at least `transfers`, and for `seconds`
        when the K-line link runs requests beside them); the K-line requests
        alone for `seconds` when `transfers` is 0. Returns (transfers done,
        their wall and CPU seconds each, CPU share over the window) and
        keeps each K-line request's time."""
        ss = self.session
        pending = {}  # hCop: (what, send time, CPU at the send)
        done, walls, cpus = 0, [], []
        next_kline = 0.0
        start, cpu_start = time.monotonic(), cpu_seconds(self.pid)
        end = start + seconds

        def send(what, data, link):
            hcop = ss.next_hcop()
            ss.client.send(zv.comprimitive(link, hcop, data=data, expected=[zv.expected_response(0, 1)]))
            pending[hcop] = (what, time.monotonic(), cpu_seconds(self.pid))

        while True:
            now = time.monotonic()
            busy = {what for what, _, _ in pending.values()}
            can_more = transfers > 0 and (done < transfers or (kline and now < end))
            kline_more = kline and (now < end or (transfers > 0 and can_more))
            if "can" not in busy and can_more:
                send("can", b"\x22\x01\x00", 0)
            if "kline" not in busy and kline_more and now >= next_kline:
                next_kline = now + KLINE_PERIOD
                send("kline", KLINE_REQUEST, KLINE_LINK)
            if not pending:
                if not can_more and not kline_more:
                    break
                time.sleep(max(0.0, min(next_kline, end) - time.monotonic()))
                continue
            m = ss.client.recv(0.02 if kline_more else 30)
            if m is None or m.kind not in (zv.RESULT, zv.ACK) or m.hcop not in pending:
                if m is None and not kline_more:
                    raise TimeoutError("no final acknowledgement for %r" % pending)
                continue
            what, t0, c0 = pending[m.hcop]
            if m.kind == zv.RESULT:
                assert m.data == (ANSWER if what == "can" else KLINE_ANSWER), m
                continue
            if m.code in (201, 203, 204):
                continue
            assert m.code == 0, "%s request ended with code %d" % (what, m.code)
            del pending[m.hcop]
            if what == "can":
                done += 1
                walls.append(time.monotonic() - t0)
                cpus.append(cpu_seconds(self.pid) - c0)
            else:
                self.kline_times.append((time.monotonic() - t0) * 1e3)
        share = (cpu_seconds(self.pid) - cpu_start) / (time.monotonic() - start)
        return done, walls, cpus, share


def measure_beside_kline(env, runs, seconds, idle_seconds):
    """One server: CAN alone, then with the K-line link open, the K-line link
    alone (its reference request time), then both links started."""
    b = BesideKLine(env)
    out, phases = {}, []  # phases: (row name, transfers, CPU shares)
    try:
        b.open_iso_link()
        b.timed_result(b"\x3E\x00")

        def phase(name, kline=False):
            if not kline:
                time.sleep(0.3)
                out["idle, %s (share of one core)" % name] = b.cpu_over(idle_seconds)
            done, walls, cpus, share = b.window(seconds, runs, kline)
            shares = [c / w for c, w in zip(cpus, walls)]
            phases.append((name, done, share if kline else statistics.median(shares)))

        phase("CAN alone")
        b.open_kline_link()
        phase("K-line link open, not started (the simulated ECU asleep)")
        b.close_link_only()
        b.start_kline()
        kline_share = b.window(seconds, 0, True)[3]
        alone = statistics.median(b.kline_times)
        b.kline_times = []
        b.open_iso_link()
        b.timed_result(b"\x3E\x00")
        phase("K-line link started, idle")
        phase("K-line link running requests", kline=True)
        beside = statistics.median(b.kline_times)
        assert b.session.close_link(KLINE_LINK).code == 0
        b.close()
    finally:
        frames = b.frames()
    spans = transfers(frames)
    at = 0
    for name, done, share in phases:
        ratios = []
        for first, last in spans[at:at + done]:
            span = frames[first:last + 1]
            limit_us = sum(frame_us(f, 500000) for f in span)
            ratios.append(limit_us / ((span[-1][0] - span[0][0]) * 1e6 + frame_us(span[0], 500000)))
        at += done
        out["%s: payload rate / bus limit" % name] = statistics.median(ratios)
        out["%s: %s" % (name, SHARE_KEY)] = share
    out["K-line requests alone (the CAN link closed): server CPU in cores"] = kline_share
    out["K-line request, K-line link alone (ms)"] = alone
    out["K-line request beside the transfers (ms)"] = beside
    out["K-line request beside the transfers / alone"] = beside / alone
    return out


def short_key(key):
    return key.replace("instant bus: ", "").split(" (")[0]


def rate_name(bitrate):
    return next((k for k, v in BITRATES.items() if v == bitrate), str(bitrate)) + "bit/s"


def side_by_side(title, measure, what="", rounds=1):
    """Runs `measure` (env) for both modes and prints one line per figure,
    under the section's title and a line on what its rows measure. With
    several rounds the modes take turns (the first of a round alternates) and
    each figure is the median of its rounds."""
    runs = {name: [] for name, _ in MODES}
    for r in range(rounds):
        for name, env in (MODES if r % 2 == 0 else MODES[::-1]):
            runs[name].append(measure(env))
    got = {name: combine(runs[name]) for name in runs}
    print("\n%s" % title)
    if what:
        print("  (%s)" % what)
    print("  %-72s %12s %12s" % ("", "old loop", "now"))
    reasons = []
    for key in got["now"]:
        old, new = got["legacy"][key], got["now"][key]
        print("  %-72s %12s %12s" % (key, fmt(key, old), fmt(key, new)))
        reasons += [v for v in (old, new) if isinstance(v, NA) and v not in reasons]
    for reason in reasons:
        print("  n/a: %s" % reason)
    return got


def combine(results):
    """One result from the rounds' results: the median of each figure, over
    the rounds that had one."""
    out = {}
    for key in results[0]:
        values = [r[key] for r in results if not isinstance(r[key], NA)]
        out[key] = statistics.median(values) if values else results[0][key]
    return out


def fmt(key, value):
    if isinstance(value, NA):
        return "n/a"
    if "(share of one core)" in key:
        return "%.2f %%" % (value * 100)
    if "in cores" in key:
        return "%.3f" % value
    if "per second" in key:
        return "%.0f" % value
    if "(ms)" in key:
        return "%.3f" % value
    if "(us)" in key:
        return "%.1f" % value
    return "%.3f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--instant-runs", type=int, default=50,
                        help="transfers per round on the instant bus (each takes well under a millisecond)")
    parser.add_argument("--bitrate", action="append", choices=sorted(BITRATES),
                        help="bit rate of the timed throughput run (repeatable; default 500k and 1M)")
    parser.add_argument("--only", default="idle,latency,throughput,large")
    parser.add_argument("--idle-seconds", type=float, default=3.0)
    parser.add_argument("--latency-count", type=int, default=200)
    parser.add_argument("--kline-seconds", type=float, default=3.0,
                        help="--only kline: how long the K-line requests run, alone and beside the transfers")
    parser.add_argument("--server", choices=h.SERVERS, default="j2534")
    parser.add_argument("--canfd", action="store_true", help="64-byte CAN FD frames (--server vector)")
    args, _ = parser.parse_known_args()
    if args.canfd and args.server != "vector":
        parser.error("--canfd needs --server vector")
    global CANFD
    CANFD = args.canfd
    os.environ["ZV_SERVER"] = h.SERVER = args.server
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)
    h.enter_private_network()
    only = set(args.only.split(","))
    bitrates = [BITRATES[b] for b in (args.bitrate or (["500k"] if CANFD else ["500k", "1M"]))]
    goal = 0.95 if CANFD else 0.99
    print("linkserv_%s%s" % (args.server, ", CAN FD 64-byte frames with 2 Mbit/s data phase" if CANFD else ""))
    print(load_line("at the start"))
    fd = "over CAN FD (64-byte frames, bit-rate switch to 2 Mbit/s) " if CANFD else ""
    verdicts = []
    if "idle" in only:
        got = side_by_side("Idle (CPU over %.0f s)" % args.idle_seconds,
                           lambda env: measure_idle(env, args.idle_seconds),
                           "the server's CPU time over %.0f s of nothing to do, as a share of one core"
                           % args.idle_seconds)
        values = list(got["now"].values())
        verdicts.append(("idle with no link open under 1 % of a core", values[0] < 0.01))
        verdicts.append(("idle with a link open and tester present under 5 %", values[1] < 0.05))
    if "latency" in only:
        got = side_by_side("Answer latency (%d single-frame answers, timed 500 kbit/s bus)"
                           % args.latency_count, lambda env: measure_latency(env, args.latency_count),
                           "from the end of the answer's frame on the bus (capture) to its result on the "
                           "client socket")
        new = list(got["now"].values())
        verdicts.append(("latency median at most 0.3 ms", new[0] <= 0.3))
        verdicts.append(("latency 99th percentile at most 1 ms", new[1] <= 1.0))
    if "throughput" in only:
        if CANFD and 1000000 not in bitrates:
            print("\n(%s)" % canfd_no_1m_note())
        for bitrate in bitrates:
            got = side_by_side("ISO 15765-2 %s4095-byte answer, timed %s bus (median of %d)"
                               % (fd, rate_name(bitrate), args.runs),
                               lambda env, b=bitrate: measure_throughput(env, "timed", b, args.runs),
                               "bus limit of the answer's frames / the time they took on the bus; the "
                               "server's CPU time per frame of the answer and over the whole ComPrimitive")
            now = got["now"]
            verdicts.append(("ratio at %s at or above %.2f" % (rate_name(bitrate), goal),
                             list(now.values())[0] >= goal))
            limit = SHARE_GOAL_CANFD if CANFD else SHARE_GOALS.get(bitrate)
            if limit is not None and not isinstance(now[SHARE_KEY], NA):
                verdicts.append(("CPU at %s below %.2f of a core" % (rate_name(bitrate), limit),
                                 now[SHARE_KEY] < limit))
        # The line rate the instant bus is held against: the fastest timed bus
        # of this run's frames (classic frames at 1 Mbit/s; CAN FD frames at
        # the rates of their timed rows).
        line_bitrate = max(bitrates) if CANFD else 1000000
        line = "%s line rate %.0f frames/s" % (
            "%s / %d Mbit/s CAN FD" % (rate_name(line_bitrate), DATA_BITRATE // 1000000) if CANFD else "1 Mbit/s",
            line_rate(line_bitrate))
        got = side_by_side("ISO 15765-2 %s4095-byte answer, instant bus (median of %d rounds of %d, the loops "
                           "in turns); %s" % (fd, INSTANT_ROUNDS, args.instant_runs, line),
                           lambda env: measure_throughput(env, "instant", 500000, args.instant_runs),
                           "frames that complete the moment they are sent: what the server itself can move",
                           rounds=INSTANT_ROUNDS)
        verdicts.append(("instant bus at least 2x the %s" % line.split(" line rate")[0] + " line rate",
                         list(got["now"].values())[0] >= 2 * line_rate(line_bitrate)))
        for key in got["now"]:
            old, new = got["legacy"][key], got["now"][key]
            if isinstance(old, NA) or isinstance(new, NA):
                continue
            faster = new >= old if "per second" in key else new <= old
            verdicts.append(("instant bus, %s: at least as good as the old loop" % short_key(key), faster))
    if "kline" in only and args.server == "j2534" and not CANFD:
        got = side_by_side("ISO 15765-2 4095-byte answer, timed 500kbit/s bus, with a KWP2000 K-line link beside it "
                           "(median of %d; requests for %.0f s)" % (args.runs, args.kline_seconds),
                           lambda env: measure_beside_kline(env, args.runs, args.kline_seconds, args.idle_seconds),
                           "the device's CAN and K-line channels open at once; idle CPU over %.0f s; CPU over "
                           "each transfer, over the whole window while K-line requests run; a K-line request "
                           "from the client's request to its final acknowledgement" % args.idle_seconds)
        now = got["now"]
        for key, value in now.items():
            if key.startswith("idle, K-line link started"):
                verdicts.append(("idle with both links started under %.0f %%" % (IDLE_SHARE_GOAL * 100),
                                 value < IDLE_SHARE_GOAL))
            elif key.endswith("payload rate / bus limit") and not key.startswith("CAN alone"):
                verdicts.append(("ratio beside the %s at or above %.2f" % (key.split(":")[0], goal), value >= goal))
            elif key.endswith(SHARE_KEY) and not key.startswith("CAN alone"):
                verdicts.append(("CPU beside the %s below %.2f of a core" % (key.split(":")[0], SHARE_GOALS[500000]),
                                 value < SHARE_GOALS[500000]))
        verdicts.append(("a K-line request beside the transfers at most %.2f x its time alone" % KLINE_RATIO_GOAL,
                         now["K-line request beside the transfers / alone"] <= KLINE_RATIO_GOAL))
    if "large" in only:
        got = side_by_side("Large messages, instant bus (median of %d)" % args.runs,
                           lambda env: measure_large(env, args.runs),
                           "a 66000-byte request taken from the client, and a 66000-byte answer handed to it")
        verdicts.append(("66000-byte messages both ways under 2 ms",
                         all(v < 2.0 for v in got["now"].values())))
    print()
    print(load_line("at the end"))
    for text, ok in verdicts:
        print("goal: %-70s %s" % (text, "met" if ok else "NOT met"))
    return 0 if all(ok for _, ok in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
