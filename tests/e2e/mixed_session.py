"""Every CAN link type at once on one timed 500 kbit/s bus, through the real
server of this run (serverharness.SERVER) and its simulator: two ISO 15765-2
links, a raw CAN link, a TP1.6 link, a TP2.0 link and an ISO 15765-2 link
that runs a cyclic ComPrimitive with ordinary ones between its cycles, each
lane running its own series of ComPrimitives while the others run theirs.
On linkserv_vector, which has no K-line, the K-line links 320 and 386 run
beside them: every ComPrimitive there ends with 310 and its final
acknowledgement. The simulated device hands the
echoes of the tester's frames back in an order of the scenario's choosing
("echo_order"), so that echoes come out of write order whenever two frames
are under way. Every ComPrimitive must end with its final acknowledgement,
and every result and acknowledgement is judged. Shared by the end-to-end
test and the soak benchmark."""

import collections
import struct
import time

import isotp_session as s
import serverharness as h
import tp16_session as t
import zvclient as zv

ISO_A, ISO_B, ISO_CYCLIC, RAW, TP20, TP16 = 0, 1, 2, 322, 200, 260
KWP_KLINE, KW1281_KLINE = 320, 386
REFUSED = 310
# The ordinary ComPrimitives on the cyclic one's link: a lane of their own.
BESIDE_CYCLIC = "beside cyclic"
LANE_LINK = {BESIDE_CYCLIC: ISO_CYCLIC}
STARTCOMM = 1
FINAL = 0
CYCLE_DONE = 202
# Acknowledgements that say how a ComPrimitive runs, not that it failed.
PROGRESS = (201, 202, 203, 204)

VIN = bytes.fromhex("62F190") + b"ZVSIM0000000000001"
LONG_A = bytes.fromhex("6201") + bytes((i * 5 + 1) & 0xFF for i in range(300))
LONG_B = bytes.fromhex("6202") + bytes((i * 3 + 7) & 0xFF for i in range(90))
TP20_LONG = bytes.fromhex("6101") + bytes((i * 7 + 3) & 0xFF for i in range(400))
TP16_LONG = bytes.fromhex("6101") + bytes(i & 0xFF for i in range(60))
RAW_ANSWER = bytes.fromhex("065003003201F4AA")
CYCLIC_ANSWER = bytes.fromhex("62F1910102")
BESIDE_ANSWER = bytes.fromhex("62F192") + bytes(range(20))
CYCLES = 3
CYCLE_PERIOD = 400  # 100-microsecond units: 40 ms


def scenario(echo_order=(1, 0), hold_ms=5):
    uds = s.uds_ecu
    svc = s.service
    ecus = [
        uds("engine", 0x7E0, 0x7E8, [svc(b"\x22\xF1\x90", [VIN]), svc(b"\x22\x01", [LONG_A]),
                                     svc("2E F1", ["6E F1"], prefix=True)]),
        uds("gateway", 0x7E1, 0x7E9, [svc(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"]),
                                      svc(b"\x22\x02", [LONG_B])], block_size=4),
        uds("body", 0x7E2, 0x7EA, [svc(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"])], padding="AA"),
        uds("abs", 0x7E3, 0x7EB, [svc(b"\x22\xF1\x91", [CYCLIC_ANSWER]), svc(b"\x22\xF1\x92", [BESIDE_ANSWER])]),
        t.tp16_ecu("tp16"),
        {"name": "tp20", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
         "t1": "8A", "t3": "01", "services": [
             {"request": "1A 9B", "answers": ["5A 9B 30 33 4C 39 30 36 30 31 38"]},
             {"request": "21 01", "answers": [TP20_LONG.hex(" ")]}]},
    ]
    device = {"echo_order": list(echo_order), "echo_hold_ms": hold_ms} if echo_order else {}
    return {"bus": {"bitrate": 500000, "timing": "timed"}, "ecus": ecus,
            "device": dict(device), "xl_device": dict(device)}


class Job:
    """One ComPrimitive and what it must bring: its results' data in order
    (a result may carry more, as raw CAN records and padded answers do: the
    expected bytes are a prefix) and its acknowledgements."""

    def __init__(self, name, data, results, num_send=1, num_recv=1, period=0, cop_type=4, acks=None):
        self.name, self.data, self.results = name, bytes(data), results
        self.num_send, self.num_recv, self.period, self.cop_type = num_send, num_recv, period, cop_type
        self.acks = acks if acks is not None else [201, FINAL]


def iso_jobs(rounds):
    for i in range(rounds):
        yield Job("vin", b"\x22\xF1\x90", [VIN])
        yield Job("long answer", b"\x22\x01", [LONG_A])
        if i % 2 == 0:
            yield Job("long request", b"\x2E\xF1" + bytes(range(40)), [b"\x6E\xF1"])


def iso_b_jobs(rounds):
    for _ in range(rounds):
        yield Job("session", b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"])
        yield Job("answer in blocks of 4", b"\x22\x02", [LONG_B])


def raw_jobs(rounds):
    for _ in range(rounds * 2):
        yield Job("raw frame", bytes.fromhex("0210030000000000"), [RAW_ANSWER])


def cyclic_jobs(rounds):
    for _ in range(max(1, rounds // 3)):
        yield Job("cyclic", b"\x22\xF1\x91", [CYCLIC_ANSWER] * CYCLES, num_send=CYCLES, period=CYCLE_PERIOD,
                  acks=[201, CYCLE_DONE] * (CYCLES - 1) + [201, FINAL])


def beside_cyclic_jobs(rounds):
    for _ in range(rounds):
        yield Job("beside the cyclic one", b"\x22\xF1\x92", [BESIDE_ANSWER])


def tp16_jobs(rounds):
    for _ in range(rounds):
        yield Job("tp16 ident", b"\x1A\x9B", [bytes.fromhex("5A9B303347393036303136")])
        yield Job("tp16 long", b"\x21\x01", [TP16_LONG])


def tp20_jobs(rounds):
    for _ in range(rounds):
        yield Job("tp20 ident", b"\x1A\x9B", [bytes.fromhex("5A9B30334C393036303138")])
        yield Job("tp20 long", b"\x21\x01", [TP20_LONG])


def kline_jobs(link, rounds):
    for _ in range(rounds):
        if link == KWP_KLINE:
            yield Job("StartComm without a K-line", b"\x81", [], cop_type=STARTCOMM, acks=[REFUSED, FINAL])
        yield Job("request without a K-line", b"\x21\x01" if link == KWP_KLINE else b"\x29\x01", [],
                  acks=[REFUSED, FINAL])


def kline_lanes():
    """The K-line links of the session: on linkserv_vector only."""
    return (KWP_KLINE, KW1281_KLINE) if h.SERVER == "vector" else ()


def lanes():
    return (ISO_A, ISO_B, RAW, ISO_CYCLIC, TP16, TP20, BESIDE_CYCLIC) + kline_lanes()


def raw_record_data(result):
    """The data of the first 77-byte raw CAN record of a result."""
    n = result.data[0] - 13
    return result.data[13:13 + n]


class Failure(Exception):
    pass


class MixedSession:
    """The session; `run(rounds)` drives every lane at once and returns the
    count of ComPrimitives each lane completed, or raises Failure."""

    def __init__(self, echo_order=(1, 0), hold_ms=5, pcap=False):
        self.s = s.Session(scenario(echo_order, hold_ms), pcap=pcap, trace=True)
        self.link_acks = []

    def close(self):
        """Ends the server; the trace stays until remove()."""
        return self.s.close()

    def remove(self):
        self.s.remove()

    # ---- set-up --------------------------------------------------------------
    def expect_ok(self, what, codes):
        if codes:
            raise Failure("%s: %r" % (what, codes))

    def set_up(self):
        for link in (ISO_A, ISO_B, ISO_CYCLIC, RAW, TP20, TP16) + kline_lanes():
            if self.s.open_link(link).code != 0:
                raise Failure("link %d did not open" % link)
        for link, req, resp in ((ISO_A, 0x7E0, 0x7E8), (ISO_B, 0x7E1, 0x7E9), (ISO_CYCLIC, 0x7E3, 0x7EB)):
            self.expect_ok("URID of link %d" % link, self.s.set_urids(link, [s.urid_entry(0x10 + link, req, resp)]))
        raw_urid = struct.pack(">IBBIBBI", 0x322, 0, 0, 0x7E2, 0, 0, 0x7EA)
        self.expect_ok("URID of the raw CAN link", self.s.set_urids(RAW, [raw_urid]))
        self.expect_ok("TP1.6 ComParams", t.tp16_params(self.s))
        self.set_tp20_params()
        for link, start in ((TP16, lambda: t.start(self.s, TP16)),
                            (TP20, lambda: self.s.cop(TP20, b"", num_send=0, num_recv=0, cop_type=STARTCOMM))):
            got = start()
            self.expect_ok("StartComm of link %d" % link, s.error_codes(got))

    def set_tp20_params(self):
        # A101 (101 bytes) then T72: channel test every 5 s, P3Min 1 ms, P2Max 1 s.
        data = self.s.read_altl(TP20)[:101 + 72]
        for offset, width, value in ((101 + 13, 4, 50000), (12, 4, 10), (0, 4, 10000)):
            data[offset:offset + width] = value.to_bytes(width, "big")
        self.expect_ok("TP2.0 ComParams", self.s.write_altl(TP20, data))

    # ---- the session ---------------------------------------------------------
    def run(self, rounds, deadline_s):
        plans = {ISO_A: iso_jobs(rounds), ISO_B: iso_b_jobs(rounds), RAW: raw_jobs(rounds),
                 ISO_CYCLIC: cyclic_jobs(rounds), TP16: tp16_jobs(max(1, rounds // 2)),
                 TP20: tp20_jobs(max(1, rounds // 2)), BESIDE_CYCLIC: beside_cyclic_jobs(rounds)}
        for link in kline_lanes():
            plans[link] = kline_jobs(link, max(1, rounds // 2))
        done = {lane: 0 for lane in plans}
        running = {}  # hCop -> (lane, job, results, acks)
        for lane in plans:
            self.start_next(lane, plans, running)
        deadline = time.monotonic() + deadline_s
        while running:
            left = deadline - time.monotonic()
            m = self.s.client.recv(max(0.0, left)) if left > 0 else None
            if m is None:
                raise Failure("ComPrimitives without their final acknowledgement: %s"
                              % ", ".join("%s on link %d (acks %r, %d results)"
                                          % (job.name, LANE_LINK.get(lane, lane), acks, len(res))
                                          for lane, job, res, acks in running.values()))
            if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK:
                self.link_acks.append((m.link, m.code))
                raise Failure("link %d reported %d" % (m.link, m.code))
            if m.kind not in (zv.RESULT, zv.ACK) or m.hcop not in running:
                continue
            lane, job, results, acks = running[m.hcop]
            if m.kind == zv.RESULT:
                results.append(m)
                continue
            acks.append(m.code)
            if m.code != FINAL:
                continue
            del running[m.hcop]
            self.judge(LANE_LINK.get(lane, lane), job, results, acks)
            done[lane] += 1
            self.start_next(lane, plans, running)
        return done

    def start_next(self, lane, plans, running):
        job = next(plans[lane], None)
        if job is None:
            return
        link = LANE_LINK.get(lane, lane)
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(link, hcop, data=job.data, num_send=job.num_send, num_recv=job.num_recv,
                                           cop_type=job.cop_type, period=job.period,
                                           expected=[zv.expected_response(0, 1)]))
        running[hcop] = (lane, job, [], [])

    def judge(self, link, job, results, acks):
        where = "%s on link %d" % (job.name, link)
        if acks != job.acks:
            raise Failure("%s: acknowledgements %r, expected %r" % (where, acks, job.acks))
        got = [raw_record_data(r) if link == RAW else r.data for r in results]
        if len(got) != len(job.results) or any(not g.startswith(e) for g, e in zip(got, job.results)):
            raise Failure("%s: results %r, expected %r" % (where, [g.hex() for g in got],
                                                           [e.hex() for e in job.results]))

    # ---- what the device did -------------------------------------------------
    def echoes_out_of_order(self):
        """How many echoes the server read after the echo of a frame it had
        written later."""
        positions = {}
        for index, frame in enumerate(self.s.written_frames()):
            positions.setdefault(frame, collections.deque()).append(index)
        latest, late = -1, 0
        for echo in self.s.echoes_read():
            waiting = positions.get(echo)
            if not waiting:
                continue
            index = waiting.popleft()
            if index < latest:
                late += 1
            latest = max(latest, index)
        return late
