"""A seeded session with faults, judged ComPrimitive by ComPrimitive: one
server (serverharness.SERVER) runs several links at once on the timed
500 kbit/s bus (ISO 15765-2 switching between physical and functional
requests, a URID link, a cyclic link, raw CAN, TP2.0, TP1.6, KW1281 on
TP1.6, the CAN monitor; on linkserv_j2534 also KWP2000 and KW1281 on K-line
and the K-line monitor), each lane with its own series of ordinary, cyclic,
endless (cancelled later), send-only and long ComPrimitives, cancels and
StopComm/StartComm cycles. The faults are the simulators' own switches: the
seed sets the ECUs' fault counters and picks, step by step, the requests
whose answers misbehave (lost frames, wrong sequence numbers, late, split
and not-ready answers, answers finished after a cancel, connections the ECU
clears down, stray bytes and bad checksums on the K-line), so that the same
seed gives the same actions and faults.

Every ComPrimitive is judged (Oracle): exactly one end (its final
acknowledgement, or the answer 0 to its cancel) and nothing after it; every
result one that the ECU sends in answer to that very request; no end
without a result unless with an error code (send-only aside); an end within
its bound. Shared by the end-to-end test and the benchmark."""

import collections
import heapq
import json
import os
import random
import struct
import threading
import time

import capture
import isotp_session as s
import kline_peer as p
import kline_session as k
import serverharness as h
import tp16_session as t
import zvclient as zv
from test_bus_monitor import decode_can_records, m418

STARTCOMM, STOPCOMM, SENDRECV = 1, 2, 4
FINAL, STARTED, CYCLE_DONE = 0, 201, 202
PROGRESS = (201, 202, 203, 204, 205)
CANCEL = 0x81
NOT_FOUND = 29
BOUND_S = 40.0          # every ComPrimitive ends within this (beyond its cycles)
CYCLE_PERIOD = 1000     # 100-microsecond units: 100 ms
UNUSABLE_AFTER = 6      # clean ComPrimitives in a row ending with errors: the link is stuck

ISO_SWITCH, ISO_URID, ISO_CYCLIC = 0, 1, 2
RAW, TP20, TP16, KW16, CAN_MON = 322, 200, 260, 387, 382
KWP_K, KW_K, K_MON = 320, 386, 384


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pattern(tag, n):
    return bytes((tag * 7 + i * 13 + 5) & 0xFF for i in range(n))


# ---- the vehicle ------------------------------------------------------------

class Ecu:
    """What one ECU answers: {request: [answers]} and the fault each
    request carries, so that the oracle knows every answer it may send."""

    def __init__(self):
        self.answers = {}
        self.fault = {}

    def add(self, request, answers, fault=None):
        self.answers[bytes(request)] = [bytes(a) for a in answers]
        if fault:
            self.fault[bytes(request)] = fault


UDS_FAULTS = [
    # (kind, request, answer length, per-service faults or delays)
    ("lost frame", 0x01, 200, {"faults": {"lose_frame": 5}}),
    ("wrong sequence number", 0x02, 120, {"faults": {"wrong_sequence": 3}}),
    ("late consecutive frames", 0x03, 60, {"faults": {"cf_delay_ms": 1200}}),
    ("late flow control", 0x04, 20, {"faults": {"flow_delay_ms": 600}, "long_request": True}),
    ("flow control waits", 0x05, 20, {"faults": {"wait_frames": 2}, "long_request": True}),
    ("no flow control", 0x06, 20, {"faults": {"no_flow_control": True}, "long_request": True}),
    ("late answer", 0x07, 30, {"delay_ms": 1400}),
    ("not-ready answer", 0x08, 40, {"not_ready": 300}),
    ("answer after a cancel", 0x09, 4000, {"delay_ms": 100, "cancel_ms": (50, 300)}),
    ("split answer", 0x0A, 700, {"faults": {"cf_delay_ms": 4}}),
    ("missing answer", 0x0B, 0, {"no_answer": True}),
]
# Faults whose answer comes after the request's own answer window: beside a
# cyclic ComPrimitive of the same link it would be the answer a cycle waits
# for, which no layer can tell apart.
AFTER_THE_WINDOW = ("late answer", "missing answer")


def uds_services(ecu, prefix, tag):
    """Ordinary services: short reads, long answers, long requests; and the
    fault services of UDS_FAULTS on 22 FA xx / 2E FA xx."""
    services = []
    for i in range(6):
        req = bytes([0x22, 0xF1, i])
        ans = bytes([0x62, 0xF1, i, prefix]) + pattern(tag + i, 3 + i)
        services.append(s.service(req, [ans]))
        ecu.add(req, [ans])
    for i, n in enumerate((400, 1500, 4000)):
        req = bytes([0x22, 0x01, i])
        ans = bytes([0x62, 0x01, i, prefix]) + pattern(tag + 10 + i, n)
        services.append(s.service(req, [ans]))
        ecu.add(req, [ans])
    services.append(s.service("2E F1", ["6E F1"], prefix=True))
    ecu.add(b"\x2E\xF1", [b"\x6E\xF1"])
    for kind, code, n, how in UDS_FAULTS:
        req = bytes([0x2E if how.get("long_request") else 0x22, 0xFA, code])
        ans = bytes([req[0] + 0x40, 0xFA, code, prefix]) + pattern(tag + code, n)
        extra = {}
        if "faults" in how:
            extra["faults"] = how["faults"]
        if how.get("long_request"):
            extra["prefix"] = True
        answers = [ans]
        if how.get("no_answer"):
            answers = []
        if "delay_ms" in how:
            answers = [{"data": s.hexs(ans), "delay_ms": how["delay_ms"]}]
        if "not_ready" in how:
            answers = [bytes([0x7F, req[0], 0x78]), {"data": s.hexs(ans), "delay_ms": how["not_ready"]}]
        services.append(s.service(req, answers, **extra))
        ecu.add(req, [bytes([0x7F, req[0], 0x78]), ans] if "not_ready" in how else answers and [ans], kind)
    return services


FUNC_DIDS = [bytes([0x22, 0xF1, 0x80 + i]) for i in range(4)]


def functional_services(ecu, prefix):
    out = []
    for i, req in enumerate(FUNC_DIDS):
        ans = bytes([0x62, 0xF1, 0x80 + i, prefix])
        out.append(s.service(req, [ans]))
        ecu.add(req, [ans])
    return out


TP20_FAULT_REQUESTS = [("connection cleared down by the ECU", 0xF0), ("late answer", 0xF1), ("not-ready answer", 0xF2),
                       ("answer after a cancel", 0xF3)]
TP_LATE_S = {200: 1.6, 260: 2.6}   # the late answers' delays below
TP16_FAULT_REQUESTS = [("late answer", 0xF1), ("not-ready answer", 0xF2), ("answer after a cancel", 0xF3)]


def kwp_long_services(ecu, lengths, first_byte, tag):
    out = []
    for i, n in enumerate(lengths):
        req = bytes([0x21, 0x01 + i])
        ans = bytes([0x61, 0x01 + i, first_byte]) + pattern(tag + i, n)
        out.append({"request": s.hexs(req), "answers": [s.hexs(ans)]})
        ecu.add(req, [ans])
    return out


def tp20_scenario(rng, ecu):
    services = kwp_long_services(ecu, (2, 10, 60, 300, 1500), 0x20, 40)
    for kind, code in TP20_FAULT_REQUESTS:
        req = bytes([0x21, code])
        ans = bytes([0x61, code, 0x20]) + pattern(code, 12)
        if code == 0xF0:
            services.append({"request": s.hexs(req), "answers": [{"disconnect": True}]})
            ecu.add(req, [], kind)
            continue
        answers = {0xF1: [{"data": s.hexs(ans), "delay_ms": 1600}],
                   0xF2: ["7F 21 78", {"data": s.hexs(ans), "delay_ms": 300}],
                   0xF3: [{"data": s.hexs(ans), "delay_ms": 400}]}[code]
        services.append({"request": s.hexs(req), "answers": answers})
        ecu.add(req, [b"\x7F\x21\x78", ans] if code == 0xF2 else [ans], kind)
    faults = {"wrong_sequence": 150, "lose_ack": rng.randint(5, 120), "repeat_ack": rng.randint(0, 3),
              "disconnect_after_ms": rng.choice([0, rng.randint(6000, 25000)])}
    faults[rng.choice(["stall_mid_answer", "disconnect_mid_answer"])] = rng.randint(40, 120)
    if rng.random() < 0.4:
        faults["not_ready"] = 1
    faults = {key: v for key, v in faults.items() if v}
    return {"name": "tp20", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
            "t1": "8A", "t3": "01", "channel_test_ms": rng.choice([0, 700, 1500]), "faults": faults,
            "services": services}, faults


def tp16_scenario(rng, ecu):
    services = kwp_long_services(ecu, (2, 20, 60, 120), 0x16, 60)
    for kind, code in TP16_FAULT_REQUESTS:
        req = bytes([0x21, code])
        ans = bytes([0x61, code, 0x16]) + pattern(code + 1, 8)
        answers = {0xF1: [{"data": s.hexs(ans), "delay_ms": 2600}],
                   0xF2: ["7F 21 78", {"data": s.hexs(ans), "delay_ms": 300}],
                   0xF3: [{"data": s.hexs(ans), "delay_ms": 500}]}[code]
        services.append({"request": s.hexs(req), "answers": answers})
        ecu.add(req, [b"\x7F\x21\x78", ans] if code == 0xF2 else [ans], kind)
    services.append({"request": "3E", "answers": ["7E"]})
    ecu.add(b"\x3E", [b"\x7E"])
    faults = {"lose_ack": rng.randint(3, 60), "repeat_ack": rng.randint(3, 60), "wrong_sequence": rng.randint(5, 200),
              "bad_checksum": rng.randint(3, 60), "disconnect_mid_answer": rng.randint(3, 60),
              "disconnect_at_request": rng.randint(3, 80),
              "disconnect_after_ms": rng.choice([0, rng.randint(6000, 25000)]),
              "keep_alive_after_request_ms": rng.choice([0, 0, 30])}
    faults = {key: v for key, v in faults.items() if v}
    return t.tp16_ecu("tp16", services=services, keep_alive_ms=rng.choice([0, 400, 900]), faults=faults), faults


KW16_REQUESTS = [bytes([0x29, 0x01 + i]) for i in range(4)]


def kw16_scenario(rng, ecu):
    services = []
    for i, req in enumerate(KW16_REQUESTS):
        blocks = [bytes([0xE7, 0x01 + j, 0x40 + i]) + pattern(i * 3 + j, 3 + i) for j in range(1 + i % 3)]
        services.append({"request": s.hexs(req), "answers": [s.hexs(b) for b in blocks]})
        ecu.add(req, blocks)
    ecu.add(b"\x04", [bytes.fromhex("F50000")])
    services.append({"request": "04", "answers": ["F5 00 00"]})
    faults = {"lose_ack": rng.randint(3, 60), "wrong_block_counter": rng.randint(3, 60),
              "late_answer": rng.randint(2, 30), "late_answer_ms": 3000,
              "disconnect_after_ms": rng.choice([0, rng.randint(8000, 30000)])}
    faults = {key: v for key, v in faults.items() if v}
    return t.kw_ecu("kw16", address=2, tx_low="41", services=services, faults=faults), faults


def can_scenario(seed, echo_order=(1, 0)):
    rng = random.Random("%s:vehicle" % seed)
    ecus = {name: Ecu() for name in ("engine", "gearbox", "gateway", "abs", "body", "tp20", "tp16", "kw16")}
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, uds_services(ecus["engine"], 0xE0, 0)
                       + functional_services(ecus["engine"], 0xE0), functional_id="7DF", padding="AA")
    gearbox = s.uds_ecu("gearbox", 0x7E4, 0x7EC, functional_services(ecus["gearbox"], 0xE4), functional_id="7DF")
    gateway = s.uds_ecu("gateway", 0x7E1, 0x7E9, uds_services(ecus["gateway"], 0xE1, 100), block_size=4, stmin=1)
    abs_ = s.uds_ecu("abs", 0x7E3, 0x7EB, uds_services(ecus["abs"], 0xE3, 200))
    body = s.uds_ecu("body", 0x7E2, 0x7EA, [s.service(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"])], padding="AA")
    ecus["body"].add(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"])
    tp20, tp20_faults = tp20_scenario(rng, ecus["tp20"])
    tp16, tp16_faults = tp16_scenario(rng, ecus["tp16"])
    tp20_faults = dict(tp20_faults, channel_test_ms=tp20["channel_test_ms"])
    tp16_faults = dict(tp16_faults, keep_alive_ms=tp16["keep_alive_ms"])
    kw16, kw16_faults = kw16_scenario(rng, ecus["kw16"])
    drop = [{"id": "7E1", "data": "10", "mask": "F0", "count": rng.randint(1, 3)},
            {"id": "740", "data": "B0", "mask": "F0", "count": rng.randint(1, 2)}]
    device = {"echo_order": list(echo_order), "echo_hold_ms": 5, "drop_echo": drop}
    traffic = [{"id": "3A0", "data": "00 00 11 22 33 44 55 66", "period_ms": 20, "count": -1, "counter_bytes": 2}]
    scenario = {"bus": {"bitrate": 500000, "timing": "timed"},
                "ecus": [engine, gearbox, gateway, abs_, body, tp20, tp16, kw16],
                "traffic": traffic, "device": dict(device), "xl_device": dict(device)}
    switches = {"tp20": tp20_faults, "tp16": tp16_faults, "kw16": kw16_faults,
                "dropped echoes": [d["count"] for d in drop]}
    return scenario, ecus, switches


# ---- K-line: an outside KWP2000 ECU whose faults the session picks ---------

KLINE_FAULTS = ["stray byte", "bad checksum", "pause inside the answer", "empty start of message", "late answer",
                "no answer", "answer after a cancel"]
LATE_S = {"late answer": 1.4, "answer after a cancel": 0.3}


class FaultyKLinePeer(p.Peer):
    """The KWP2000 K-line ECU as a peer of the simulator's K-line endpoint:
    it answers 21 xx with 61 xx and the request's tag, misbehaving as the
    session asked for that tag (set_fault before the request goes out)."""

    def __init__(self):
        super().__init__({})
        self.fault_of = {}
        self.answer_tester_present = True
        self.late_due = set()     # the tags whose late answer the ECU will send
        self.late_sent = set()    # the tags whose late answer has gone to the line

    def answer_of(self, tag, length):
        return bytes([0x61, tag >> 8 & 0xFF, tag & 0xFF]) + pattern(tag, length)

    def serve(self):
        while not self.stop:
            try:
                event = json.loads(self.sock.recv(65536))
            except (OSError, ValueError):
                continue
            with self.lock:
                self.events.append(event)
                if len(self.events) > 4000:
                    del self.events[:2000]
            if event.get("event") != "tester":
                continue
            data = bytes.fromhex(event["data"])
            for datagram in self.reply(data):
                self.sock.sendto(json.dumps(datagram).encode(), self.path)

    def send_later(self, datagram, tag):
        if not self.stop and self.sock is not None:
            try:
                self.sock.sendto(json.dumps(datagram).encode(), self.path)
            except OSError:
                pass
        with self.lock:
            self.late_sent.add(tag)

    def reply(self, data):
        if data == p.START:
            return [p.send(p.START_ANSWER)]
        if data[3:4] == b"\x3E" and len(data) == 5:
            # The engine's own tester present (3E, no response wanted but one comes).
            return [p.send(p.answer(b"\x7E"))] if self.answer_tester_present else []
        if len(data) < 7 or data[3] != 0x21:
            return []
        tag = data[4] << 8 | data[5]
        length = data[6]
        frame = p.answer(self.answer_of(tag, length))
        fault = self.fault_of.pop(tag, None)
        if fault == "stray byte":
            return [p.send(b"\x55", after_ms=2), p.send(frame, after_ms=40)]
        if fault == "bad checksum":
            return [p.send(frame[:-1] + bytes([(frame[-1] + 1) & 0xFF]))]
        if fault == "pause inside the answer":
            cut = len(frame) // 2
            return [p.send(frame[:cut]), p.send(frame[cut:], after_ms=60)]
        if fault == "empty start of message":
            return [p.start_of_message(after_ms=3), p.send(frame, after_ms=30)]
        if fault in LATE_S:
            # On the wall clock, which the simulator follows, from the request.
            self.late_due.add(tag)
            timer = threading.Timer(LATE_S[fault], self.send_later, (p.send(frame), tag))
            timer.daemon = True
            timer.start()
            return []
        if fault == "no answer":
            return []
        return [p.send(frame)]


KW_K_REQUESTS = [bytes([0x29, 0x01 + i]) for i in range(3)]


def kline_scenario(ecus):
    kw = Ecu()
    services = []
    for i, req in enumerate(KW_K_REQUESTS):
        blocks = [bytes([0xE7, 0x01 + j, 0x50 + i]) + pattern(20 + i * 3 + j, 2 + i) for j in range(1 + i % 2)]
        services.append({"request": s.hexs(req), "answers": [s.hexs(b) for b in blocks]})
        kw.add(req, blocks)
    ecus["kw1281_kline"] = kw
    ident = ["F6 30 33 38 39 30 36 30 31 38 43 20", "F6 4D 4F 54 52 20 20"]
    return k.kw1281_ecu("kw1281", address=0x17, identification=ident, services=services)


# ---- what the session does ----------------------------------------------------

class Cop:
    """One ComPrimitive a lane starts. `check(result, when)` says whether a
    result may come; `fault` names the fault its request carries."""

    def __init__(self, link, data=b"", num_send=1, num_recv=1, cop_type=SENDRECV, period=0, check=None,
                 fault=None, cancel_after=None, alongside=False, name="", expected=None, recovery=False):
        self.link, self.data, self.num_send, self.num_recv = link, bytes(data), num_send, num_recv
        self.cop_type, self.period, self.check, self.fault = cop_type, period, check, fault
        self.cancel_after, self.alongside, self.name = cancel_after, alongside, name or data[:3].hex()
        self.expected = expected
        # A StartComm after an error, as an application sends it: it follows
        # the server's answers, so it draws nothing from the seed and has no
        # step number of its own.
        self.recovery = recovery


class Cancel:
    def __init__(self, track):
        self.track = track


class Param:
    def __init__(self, link, sub_type, data=b""):
        self.link, self.sub_type, self.data = link, sub_type, bytes(data)


class LinkOp:
    """Opens (and writes `settings` into) or closes a link."""

    def __init__(self, link, open_it, settings=None):
        self.link, self.open_it, self.settings = link, open_it, settings


class Wait:
    def __init__(self, seconds):
        self.seconds = seconds


class Track:
    """What one ComPrimitive got, in order."""

    def __init__(self, lane, cop, hcop, step):
        self.lane, self.cop, self.hcop, self.step = lane, cop, hcop, step
        self.events = []          # ("ack", code) / ("result", data, urid) / ("cancel", value)
        self.started = time.monotonic()
        self.sent = None          # when its request went out (its 201)
        self.ended = None         # "final" or "cancel"
        self.cancelled_at = None
        self.judged = False
        self.right = None

    def codes(self):
        return [e[1] for e in self.events if e[0] == "ack"]

    def errors(self):
        return [c for c in self.codes() if c not in PROGRESS and c != FINAL]

    def results(self):
        return [e for e in self.events if e[0] == "result"]

    def describe(self):
        out = []
        for e in self.events[:40]:
            if e[0] == "result":
                out.append("result urid %X %s" % (e[2], e[1][:24].hex() + ("..%d bytes" % len(e[1]) if len(e[1]) > 24 else "")))
            else:
                out.append("%s %d" % e[:2])
        return ", ".join(out)


class Oracle:
    def __init__(self, seed):
        self.seed = seed
        self.counts = collections.Counter()
        self.faults = collections.Counter()
        self.errors = collections.Counter()
        self.per_lane = collections.Counter()
        self.by_link_type = collections.Counter()   # (lane, kind of violation) -> count
        self.violations = []

    def violation(self, kind, track, text):
        self.counts[kind] += 1
        self.by_link_type[(track.lane.kind, kind)] += 1
        if len(self.violations) < 20:
            self.violations.append("seed %s step %s (%s on link %d, hCop 0x%X, %s): %s; events: %s"
                                   % (self.seed, track.step, track.cop.name, track.cop.link, track.hcop,
                                      track.lane.kind, text, track.describe()))

    def judge(self, track):
        """At the end of a ComPrimitive: True when it ended right."""
        if track.judged:
            return True
        track.judged = True
        cop = track.cop
        self.counts["ComPrimitives"] += 1
        self.per_lane[track.lane.kind] += 1
        if cop.fault:
            self.faults[cop.fault] += 1
        for code in track.errors():
            self.errors[code] += 1
        wrong = [r for r in track.results() if cop.check is not None and not cop.check(r[1], r[2])]
        if wrong:
            self.violation("wrong", track, "result %s is no answer the ECU sent to this request" % wrong[0][1].hex())
            return False
        if track.ended == "stuck":
            return False
        finals = track.codes().count(FINAL)
        cycles = track.codes().count(CYCLE_DONE)
        # A lost connection may end a cyclic ComPrimitive early, with its code.
        if cop.num_send > 1 and (cycles > cop.num_send - 1 or (track.ended == "final" and cycles != cop.num_send - 1
                                                               and not track.errors())):
            self.violation("wrong", track, "%d cycles of a ComPrimitive of %d" % (cycles + 1, cop.num_send))
            return False
        if track.ended == "cancel":
            if finals:
                self.violation("double end", track, "final acknowledgement and then the cancel's answer 0")
                return False
        elif finals != 1:
            self.violation("double end", track, "%d final acknowledgements" % finals)
            return False
        if track.ended == "final" and cop.num_recv != 0 and cop.cop_type == SENDRECV \
                and not track.results() and not track.errors():
            self.violation("silent", track, "ended without result and without error code")
            return False
        self.counts["right"] += 1
        return True


class Lane:
    """One link's series of actions, drawn from its own random generator."""

    kind = "lane"
    link = None

    def __init__(self, session, seed):
        self.session = session
        self.rng = random.Random("%s:%s:%s" % (seed, self.kind, self.link))
        self.step = 0
        self.bad_in_a_row = 0

    def actions(self):
        raise NotImplementedError
        yield None

    def stop_if_unusable(self, link, stop_data=b"", num_send=0):
        """After the oracle found the link unusable: StopComm, so that the
        next StartComm begins afresh and the session goes on."""
        if self.bad_in_a_row >= UNUSABLE_AFTER:
            self.bad_in_a_row = 0
            yield Cop(link, stop_data, num_send=num_send, num_recv=0, cop_type=STOPCOMM, name="StopComm after",
                      recovery=True)

    def cancel_maybe(self, p_cancel, lo=0.0, hi=0.3):
        return self.rng.uniform(lo, hi) if self.rng.random() < p_cancel else None


def pause_after_error(track):
    """A short pause after a StartComm that failed, as an application makes
    before it tries again."""
    if track is not None and track.errors():
        yield Wait(0.2)


def until(track, seconds):
    """A pause up to `seconds` after `track`'s request went out (or, if it
    never did, after its ComPrimitive began): an ECU's late answer is timed
    from the request it got, which may have waited behind the engine's own
    tester present."""
    if track is None:
        return Wait(seconds)
    since = track.sent if track.sent is not None else track.started
    return Wait(max(0.0, since + seconds - time.monotonic()))


def expect_from(ecu, request, urid_ecus=None):
    """A check that takes exactly the answers `ecu` sends to `request` (or,
    with urid_ecus, those of the ECU of the result's URID)."""
    def check(data, urid):
        target = ecu if urid_ecus is None else urid_ecus.get(urid)
        if target is None:
            return False
        answers = target.answers.get(request)
        if answers is None:
            answers = next((a for r, a in target.answers.items() if request.startswith(r)), [])
        return data in answers
    return check


def long_request(head, n, tag):
    return bytes(head) + pattern(tag, n)


class UdsLane(Lane):
    """Ordinary and long reads, long requests, send-only requests and the
    fault services, with cancels at random times."""

    kind = "ISO 15765-2"
    faults = UDS_FAULTS

    def __init__(self, session, seed, link, ecu):
        self.link = link
        super().__init__(session, seed)
        self.ecu = ecu
        self.late = None    # the late answer's ComPrimitive, while its answer may still come

    def uds_cop(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.12:
            kind, code, _, how = rng.choice(self.faults)
            if how.get("long_request"):
                req = bytes([0x2E, 0xFA, code]) + pattern(code, rng.randint(100, 3000))
                check = expect_from(self.ecu, req[:3])
            else:
                req = bytes([0x22, 0xFA, code])
                check = expect_from(self.ecu, req)
            cancel = rng.uniform(*[x / 1000 for x in how["cancel_ms"]]) if "cancel_ms" in how else None
            return Cop(self.link, req, check=check, fault=kind, cancel_after=cancel, name="fault " + kind)
        if roll < 0.30:
            req = bytes([0x22, 0x01, rng.randrange(3)])
            return Cop(self.link, req, check=expect_from(self.ecu, req), name="long answer",
                       cancel_after=self.cancel_maybe(0.1))
        if roll < 0.42:
            req = long_request(b"\x2E\xF1", rng.randint(50, 4000), rng.randrange(256))
            return Cop(self.link, req, check=expect_from(self.ecu, b"\x2E\xF1"), name="long request",
                       cancel_after=self.cancel_maybe(0.1))
        if roll < 0.48:
            return Cop(self.link, b"\x3E\x80", num_recv=0, name="send-only")
        if roll < 0.52:
            n = rng.randint(2, 4)
            req = bytes([0x22, 0xF1, rng.randrange(6)])
            return Cop(self.link, req, num_send=n, period=CYCLE_PERIOD, check=expect_from(self.ecu, req),
                       name="cyclic x%d" % n)
        req = bytes([0x22, 0xF1, rng.randrange(6)])
        return Cop(self.link, req, check=expect_from(self.ecu, req), name="read", cancel_after=self.cancel_maybe(0.08))

    def uds_step(self):
        """One ComPrimitive; after a late answer a pause that lets the answer
        come while the next request is under way (an ECU drops an answer it
        has not begun once a new request comes). A request the ECU has no
        answer for drops nothing: the late answer that comes after it would
        be its answer, so it waits until the late answer is surely over."""
        cop = self.uds_cop()
        if cop.fault == "missing answer" and self.late is not None:
            yield until(self.late, 2.5)
        track = yield cop
        self.late = None
        if cop.fault == "late answer":
            # From the request: the answer comes 1.4 s after it.
            self.late = track
            yield until(track, 1.2 + self.rng.uniform(0.0, 0.4))

    def actions(self):
        while True:
            yield from self.uds_step()


class SwitchLane(UdsLane):
    """ISO 15765-2 link 0: physical requests to the engine, then, after a
    ComParam switch, functional ones to the engine and the gearbox."""

    kind = "ISO 15765-2 physical/functional"

    def __init__(self, session, seed, ecus):
        super().__init__(session, seed, ISO_SWITCH, ecus["engine"])
        self.urid_ecus = {1: ecus["engine"], 2: ecus["gearbox"]}

    def actions(self):
        engine = s.urid_entry(1, 0x7E0, 0x7E8)
        gearbox = s.urid_entry(2, 0x7E4, 0x7EC)
        while True:
            yield Param(self.link, 2, bytes([1]) + engine)
            yield Param(self.link, 3, bytes([105, 1, 1]))
            for _ in range(self.rng.randint(3, 12)):
                yield from self.uds_step()
            yield Param(self.link, 2, bytes([2]) + engine + gearbox)
            yield Param(self.link, 3, bytes([105, 1, 2]))
            for _ in range(self.rng.randint(2, 6)):
                req = self.rng.choice(FUNC_DIDS)
                yield Cop(self.link, req, num_recv=-2, check=expect_from(None, req, self.urid_ecus),
                          name="functional read", cancel_after=self.cancel_maybe(0.05, 0.0, 0.5))


class CyclicLane(UdsLane):
    """ISO 15765-2 link 2: an endless cyclic ComPrimitive, cancelled after a
    while, with ordinary ones beside it."""

    kind = "ISO 15765-2 cyclic"
    faults = [f for f in UDS_FAULTS if f[0] not in AFTER_THE_WINDOW]

    def __init__(self, session, seed, ecu):
        super().__init__(session, seed, ISO_CYCLIC, ecu)

    def actions(self):
        while True:
            req = bytes([0x22, 0xF1, self.rng.randrange(6)])
            endless = yield Cop(self.link, req, num_send=-1, period=CYCLE_PERIOD * self.rng.randint(1, 4),
                                check=expect_from(self.ecu, req), alongside=True, name="endless cyclic")
            for _ in range(self.rng.randint(1, 6)):
                yield from self.uds_step()
            yield Cancel(endless)


class RawLane(Lane):
    kind = "raw CAN"
    link = RAW

    def __init__(self, session, seed, ecu):
        super().__init__(session, seed)
        self.ecu = ecu

    def actions(self):
        request = bytes.fromhex("0210030000000000")
        answer = self.ecu.answers[b"\x10\x03"][0]
        frame = bytes([len(answer)]) + answer + b"\xAA" * (7 - len(answer))

        def check(data, urid):
            n = data[0] - 13 if data else 0
            return data[13:13 + n] == frame
        while True:
            yield Wait(self.rng.uniform(0.0, 0.1))
            if self.rng.random() < 0.2:
                yield Cop(self.link, request, num_recv=0, name="raw send-only")
            else:
                yield Cop(self.link, request, check=check, name="raw frame", cancel_after=self.cancel_maybe(0.05))


class KwpTpLane(Lane):
    """TP2.0 or TP1.6: StartComm, requests (short, long, fault requests,
    send-only, cyclic), cancels, StopComm and again."""

    def __init__(self, session, seed, link, ecu, fault_requests, kind):
        self.link, self.kind = link, kind
        super().__init__(session, seed)
        self.ecu = ecu
        self.fault_requests = fault_requests
        self.reads = [r for r in ecu.answers if r[0] == 0x21 and r[1] < 0x10]
        self.late_s = TP_LATE_S[link]

    def start(self):
        return Cop(self.link, b"", num_send=0, num_recv=0 if self.link == TP20 else 1, cop_type=STARTCOMM,
                   name="StartComm", cancel_after=self.cancel_maybe(0.05, 0.0, 0.2))

    def actions(self):
        while True:
            yield self.start()
            again = False
            for _ in range(self.rng.randint(4, 25)):
                yield from self.stop_if_unusable(self.link)
                if again or self.session.down.pop(self.link, False):
                    # What an application does after an error or a lost
                    # connection: StartComm (which keeps a connection that is up).
                    started = yield Cop(self.link, b"", num_send=0, num_recv=0 if self.link == TP20 else 1,
                                        cop_type=STARTCOMM, name="StartComm again", recovery=True)
                    yield from pause_after_error(started)
                track = yield self.tp_cop()
                again = bool(track.errors())
                if track.cop.fault == "late answer":
                    # The late answer comes while the link is idle, where it
                    # is nobody's: an answer after the next request would be
                    # that request's on a half-duplex link.
                    yield until(track, self.late_s + 0.4)
            yield Cop(self.link, b"", num_send=0, num_recv=0, cop_type=STOPCOMM, name="StopComm")

    def tp_cop(self):
        roll = self.rng.random()
        if roll < 0.12:
            kind, code = self.rng.choice(self.fault_requests)
            req = bytes([0x21, code])
            cancel = self.rng.uniform(0.05, 0.35) if kind == "answer after a cancel" else None
            return Cop(self.link, req, check=expect_from(self.ecu, req), fault=kind, cancel_after=cancel,
                       name="fault " + kind)
        if roll < 0.18:
            return Cop(self.link, b"\x3E", num_recv=0, name="send-only")
        if roll < 0.22:
            n = self.rng.randint(2, 3)
            req = self.rng.choice(self.reads)
            return Cop(self.link, req, num_send=n, period=CYCLE_PERIOD * 3, check=expect_from(self.ecu, req),
                       name="cyclic x%d" % n)
        req = self.rng.choice(self.reads)
        return Cop(self.link, req, check=expect_from(self.ecu, req), name="read %s" % req.hex(),
                   cancel_after=self.cancel_maybe(0.06, 0.0, 0.4))


def kw_blocks(data):
    """Title and data of each KW1281 block in a result (length, counter,
    title, data, end byte 03)."""
    out = []
    at = 0
    while at < len(data):
        n = data[at]
        block = data[at:at + n + 1]
        if n < 3 or len(block) != n + 1 or block[-1] != 0x03:
            return None
        out.append(block[2:-1])
        at += n + 1
    return out


def kw_check(ecu, request):
    answers = ecu.answers[request]

    def check(data, urid):
        blocks = kw_blocks(data)
        # Joined blocks in order, or any one of them.
        return blocks is not None and (blocks == answers or (len(blocks) == 1 and blocks[0] in answers))
    return check


def kw_line_check(ecu, request):
    """KW1281 on K-line: the title once, then the data of every block."""
    blocks = ecu.answers[request]
    joined = blocks[0][:1] + b"".join(b[1:] for b in blocks)

    def check(data, urid):
        return data == joined or data in blocks
    return check


class Kw16Lane(Lane):
    kind = "KW1281 on TP1.6"
    link = KW16

    def __init__(self, session, seed, ecu):
        super().__init__(session, seed)
        self.ecu = ecu

    def actions(self):
        while True:
            yield Cop(self.link, b"", num_send=1, num_recv=1, cop_type=STARTCOMM, name="StartComm")
            again = False
            for _ in range(self.rng.randint(3, 15)):
                yield from self.stop_if_unusable(self.link, num_send=1)
                if again or self.session.down.pop(self.link, False):
                    started = yield Cop(self.link, b"", num_send=1, num_recv=1, cop_type=STARTCOMM,
                                        name="StartComm again", recovery=True)
                    yield from pause_after_error(started)
                req = self.rng.choice(KW16_REQUESTS + [b"\x04"])
                track = yield Cop(self.link, req, check=kw_check(self.ecu, req), name="block %s" % req.hex(),
                                  cancel_after=self.cancel_maybe(0.08, 0.0, 0.5))
                again = bool(track.errors())
            yield Cop(self.link, b"", num_send=1, num_recv=1, cop_type=STOPCOMM, name="StopComm")


class MonitorLane(Lane):
    """A monitor: StartComm, a while of records, StopComm; its records are
    not compared here (test_bus_monitor.py does), only its ends."""

    def __init__(self, session, seed, link, kind):
        self.link, self.kind = link, kind
        super().__init__(session, seed)

    def actions(self):
        while True:
            yield Cop(self.link, num_send=0, num_recv=0, cop_type=STARTCOMM, name="monitor StartComm")
            yield Wait(self.rng.uniform(0.5, 4.0))
            yield Cop(self.link, num_send=0, num_recv=0, cop_type=STOPCOMM, name="monitor StopComm")
            yield Wait(self.rng.uniform(0.1, 1.0))


class KLineLane(Lane):
    """The K-line: KWP2000 (link 320) to the outside ECU with the faults the
    lane picks, then KW1281 (link 386) to the model, one at a time."""

    kind = "K-line"
    link = KWP_K

    def __init__(self, session, seed, peer, kw_ecu):
        super().__init__(session, seed)
        self.peer, self.kw_ecu = peer, kw_ecu
        self.tag = 0

    def kwp_request(self):
        self.tag = (self.tag + 1) & 0xFFFF
        length = self.rng.choice([1, 4, 20, 60])
        fault = self.rng.choice(KLINE_FAULTS) if self.rng.random() < 0.2 else None
        req = bytes([0x21, self.tag >> 8, self.tag & 0xFF, length])
        answer = self.peer.answer_of(self.tag, length)
        return req, answer, fault

    def actions(self):
        while True:
            yield from self.kwp2000()
            # One K-line link holds the line while it is open.
            yield LinkOp(KWP_K, False)
            yield LinkOp(KW_K, True, self.session.kline_settings[KW_K])
            yield from self.kw1281()
            yield LinkOp(KW_K, False)
            yield LinkOp(KWP_K, True, self.session.kline_settings[KWP_K])

    def kwp2000(self):
        # Now and then the ECU leaves the engine's own tester present unanswered.
        self.peer.answer_tester_present = self.rng.random() < 0.7
        yield Cop(KWP_K, b"\x81", cop_type=STARTCOMM, name="KWP2000 StartComm",
                  check=lambda d, u: d == bytes.fromhex("C1EF8F"))
        again = False
        for _ in range(self.rng.randint(3, 20)):
            yield from self.stop_if_unusable(KWP_K)
            if again:
                yield Cop(KWP_K, b"\x81", cop_type=STARTCOMM, name="KWP2000 StartComm again",
                          check=lambda d, u: d == bytes.fromhex("C1EF8F"), recovery=True)
            req, answer, fault = self.kwp_request()
            send_only = self.rng.random() < 0.06
            if send_only and fault == "late answer":
                # A send-only request's window is its P2max: an answer the
                # ECU sends after it would be the next request's, on a line
                # where nothing in an answer tells whose it is.
                fault = None
            if fault:
                self.peer.fault_of[req[1] << 8 | req[2]] = fault
            if send_only:
                yield Cop(KWP_K, req, num_recv=0, name="send-only")
                continue
            cancel = self.rng.uniform(0.05, 0.25) if fault == "answer after a cancel" else self.cancel_maybe(0.06, 0.0, 0.3)
            # A frame with a wrong checksum is no answer.
            check = (lambda d, u: False) if fault == "bad checksum" else (lambda d, u, a=answer: d == a)
            track = yield Cop(KWP_K, req, check=check, fault=fault and "K-line " + fault,
                              name="KWP2000 read", cancel_after=cancel)
            again = 310 in track.errors()
            if fault == "late answer":
                # On a half-duplex line an answer after the next request would
                # be that request's: the next one waits until the late answer
                # is on the line (timed from when the ECU got its request,
                # which may have waited behind the engine's tester present).
                yield from self.late_answer_over(req[1] << 8 | req[2], track)
            elif fault == "no answer":
                yield until(track, LATE_S["late answer"] + 0.5)
        yield Cop(KWP_K, b"", num_send=0, num_recv=0, cop_type=STOPCOMM, name="KWP2000 StopComm")
        yield Wait(0.4)

    def late_answer_over(self, tag, track):
        deadline = time.monotonic() + 2 * BOUND_S
        while time.monotonic() < deadline:
            with self.peer.lock:
                sent, due = tag in self.peer.late_sent, tag in self.peer.late_due
            # A request that never reached the ECU has no late answer.
            if sent or (track.ended is not None and not due):
                break
            yield Wait(0.05)
        yield Wait(0.3)  # its line time and the hand-over

    def kw1281(self):
        yield Cop(KW_K, b"", cop_type=STARTCOMM, name="KW1281 StartComm")
        for _ in range(self.rng.randint(2, 8)):
            req = self.rng.choice(KW_K_REQUESTS)
            track = yield Cop(KW_K, req, check=kw_line_check(self.kw_ecu, req), name="KW1281 block %s" % req.hex(),
                              cancel_after=self.cancel_maybe(0.05, 0.0, 0.5))
            yield from self.stop_if_unusable(KW_K, b"\x06", 1)
            if 310 in track.errors():
                yield Cop(KW_K, b"", cop_type=STARTCOMM, name="KW1281 StartComm again", recovery=True)
        yield Cop(KW_K, b"\x06", num_recv=0, cop_type=STOPCOMM, name="KW1281 StopComm")
        yield Wait(0.4)


def plan(seed, steps=200, kline=True):
    """The first `steps` actions of every lane for `seed`, as text, each
    ComPrimitive answered right: what the seed decides, without a server."""
    class Dry:
        down = {}
        kline_settings = {KWP_K: b"", KW_K: b""}
    _, ecus, _ = can_scenario(seed)
    peer = FaultyKLinePeer.__new__(FaultyKLinePeer)
    peer.fault_of = {}
    peer.lock, peer.late_due, peer.late_sent = threading.Lock(), set(), set()
    dry = Dry()
    lanes = [SwitchLane(dry, seed, ecus), UdsLane(dry, seed, ISO_URID, ecus["gateway"]),
             CyclicLane(dry, seed, ecus["abs"]), RawLane(dry, seed, ecus["body"]),
             KwpTpLane(dry, seed, TP20, ecus["tp20"], TP20_FAULT_REQUESTS, "TP2.0"),
             KwpTpLane(dry, seed, TP16, ecus["tp16"], TP16_FAULT_REQUESTS, "TP1.6"),
             Kw16Lane(dry, seed, ecus["kw16"]), MonitorLane(dry, seed, CAN_MON, "CAN monitor")]
    if kline:
        kline_ecus = {}
        kline_scenario(kline_ecus)
        lanes += [KLineLane(dry, seed, peer, kline_ecus["kw1281_kline"]), MonitorLane(dry, seed, K_MON, "K-line monitor")]
    out = []
    for lane in lanes:
        gen = lane.actions()
        value = None
        for _ in range(steps):
            action = gen.send(value)
            value = None
            if isinstance(action, Cop):
                value = Track(lane, action, 0, "")
                value.events = [("ack", FINAL)]
                value.ended = "final"
                data = "%s/%d" % (action.data[:8].hex(), len(action.data))
                out.append("%s %d %s %s %s %s %s" % (lane.kind, action.link, data, action.num_send, action.fault,
                                                  action.cancel_after, action.cop_type))
            elif isinstance(action, Cancel):
                out.append("%s cancel %s" % (lane.kind, action.track.cop.data.hex()))
            elif isinstance(action, Wait):
                out.append("%s wait" % lane.kind)  # its length follows the clock
            else:
                out.append("%s %s %r" % (lane.kind, type(action).__name__, sorted(vars(action).items())))
    return out


# ---- the session ----------------------------------------------------------

class Failure(Exception):
    pass


class FaultSession:
    """`run(seconds)` plays the seed's session for that long, then lets every
    ComPrimitive end; the oracle holds the verdict."""

    def __init__(self, seed, kline=None, pcap_check=False):
        self.seed = seed
        self.kline = (h.SERVER == "j2534") if kline is None else kline
        scenario, self.ecus, self.switches = can_scenario(seed)
        env = {}
        self.peer = None
        if self.kline:
            self.peer = FaultyKLinePeer()
            scenario["kline_ecus"] = [self.peer.ecu(), kline_scenario(self.ecus)]
            env = self.peer.env()
        self.oracle = Oracle(seed)
        self.pcap_copy = os.environ.get("ZV_FAULT_SESSION_PCAP")
        # With pcap_check every CAN monitor record must be a frame of the capture.
        self.pcap_check = pcap_check
        self.monitor_frames = collections.Counter()
        self.s = k.Session(scenario, env=env, trace=False, pcap=bool(self.pcap_copy) or pcap_check)
        if self.peer is not None:
            self.peer.join()
        self.client = self.s.client
        self.tracks = {}        # hCop -> Track, while it runs
        self.ended = {}         # hCop -> Track, after its end
        self.cancels = {}       # link -> Track whose cancel waits for its answer
        self.params = {}        # hCop -> lane
        self.timers = []        # (time, n, what)
        self.timer_n = 0
        self.lanes = []
        self.waiting = {}       # lane -> what it waits for
        self.samples = []       # (seconds, RSS kB, CPU seconds)
        self.global_step = 0
        self.link_reports = collections.Counter()
        log = os.environ.get("ZV_FAULT_SESSION_LOG")
        self.log = open(log, "w") if log else None
        self.down = {}          # link -> True once it reported its connection gone
        self.monitors = {CAN_MON: None, K_MON: None}  # link -> its StartComm's Track while it runs
        self.link_ops = {}      # link -> (lane, LinkOp) waiting for its acknowledgement
        self.kline_settings = {}

    # ---- set-up -----------------------------------------------------------
    def expect_ok(self, what, codes):
        if codes:
            raise Failure("%s: %r" % (what, codes))

    def set_up(self):
        links = [ISO_SWITCH, ISO_URID, ISO_CYCLIC, RAW, TP20, TP16, KW16, CAN_MON]
        if self.kline:
            links += [KWP_K, KW_K, K_MON]
        for link in links:
            code = self.s.open_link(link).code
            if code != 0:
                raise Failure("link %d did not open: %d" % (link, code))
        ss = self.s
        for link in (ISO_SWITCH, ISO_URID, ISO_CYCLIC):
            altl = ss.read_altl(link)
            altl[s.A163_P2MAX:s.A163_P2MAX + 4] = struct.pack(">I", 10000)   # 1 s
            self.expect_ok("ISO set of link %d" % link, ss.write_altl(link, altl))
            self.expect_ok("STmin of link %d" % link, ss.set_single(link, s.CP_STMIN, 0))
        self.expect_ok("URID of link 1", ss.set_urids(ISO_URID, [s.urid_entry(0x11, 0x7E1, 0x7E9)]))
        self.expect_ok("URID of link 2", ss.set_urids(ISO_CYCLIC, [s.urid_entry(0x12, 0x7E3, 0x7EB)]))
        raw_urid = struct.pack(">IBBIBBI", 0x322, 0, 0, 0x7E2, 0, 0, 0x7EA)
        self.expect_ok("URID of the raw CAN link", ss.set_urids(RAW, [raw_urid]))
        self.expect_ok("TP1.6 ComParams", t.tp16_params(ss))
        data = ss.read_altl(TP20)[:101 + 72]
        for offset, width, value in ((101 + 13, 4, 50000), (12, 4, 10), (0, 4, 10000)):
            data[offset:offset + width] = value.to_bytes(width, "big")
        self.expect_ok("TP2.0 ComParams", ss.write_altl(TP20, data))
        self.expect_ok("KW1281 URID", ss.set_urids(KW16, [t.kw_urid()]))
        self.expect_ok("KW1281 ComParams", t.kw_params(ss, dest=(t.K63 + 18, "B", 2)))
        self.expect_ok("CAN monitor ComParams", ss.write_altl(CAN_MON, m418(period=500, mask=1)))
        if self.kline:
            self.expect_ok("KWP2000 K-line ComParams",
                           ss.set_altl(KWP_K, {k.A163_P2MAX: (10000).to_bytes(4, "big"),
                                               k.K88_P1MAX: (2000).to_bytes(4, "big")}))
            self.kline_settings[KWP_K] = bytes(ss.read_altl(KWP_K))
            self.kline_settings[KW_K] = bytes(k.w102({k.W_5BAUD_ADDRESS: b"\x17", k.W_P1MAX: (4000).to_bytes(4, "big")}))
            self.expect_ok("KW1281 K-line ComParams", ss.write_altl(KW_K, self.kline_settings[KW_K]))
            self.expect_ok("closing the KW1281 K-line link", [] if ss.close_link(KW_K).code == 0 else ["refused"])
        self.lanes = [
            SwitchLane(self, self.seed, self.ecus),
            UdsLane(self, self.seed, ISO_URID, self.ecus["gateway"]),
            CyclicLane(self, self.seed, self.ecus["abs"]),
            RawLane(self, self.seed, self.ecus["body"]),
            KwpTpLane(self, self.seed, TP20, self.ecus["tp20"], TP20_FAULT_REQUESTS, "TP2.0"),
            KwpTpLane(self, self.seed, TP16, self.ecus["tp16"], TP16_FAULT_REQUESTS, "TP1.6"),
            Kw16Lane(self, self.seed, self.ecus["kw16"]),
            MonitorLane(self, self.seed, CAN_MON, "CAN monitor"),
        ]
        if self.kline:
            self.lanes += [KLineLane(self, self.seed, self.peer, self.ecus["kw1281_kline"]),
                           MonitorLane(self, self.seed, K_MON, "K-line monitor")]

    # ---- driving the lanes ------------------------------------------------
    def timer(self, at, what):
        self.timer_n += 1
        heapq.heappush(self.timers, (at, self.timer_n, what))

    def advance(self, lane, value=None):
        """Runs `lane` up to the next action it has to wait for."""
        if lane.stopping:
            self.waiting[lane] = None
            return
        try:
            action = lane.gen.send(value)
        except StopIteration:
            self.waiting[lane] = None
            return
        self.global_step += 1
        if getattr(action, "recovery", False):
            step = "%s/%d+ (%d)" % (lane.link, lane.step, self.global_step)
        else:
            lane.step += 1
            step = "%s/%d (%d)" % (lane.link, lane.step, self.global_step)
        if isinstance(action, Cop):
            track = self.start_cop(lane, action, step)
            if action.alongside:
                self.timer(0, ("advance", lane, track))
            else:
                self.waiting[lane] = track
        elif isinstance(action, Cancel):
            if action.track.ended:
                self.timer(0, ("advance", lane, None))
                self.waiting[lane] = ("wait",)
                return
            self.send_cancel(action.track)
            self.waiting[lane] = ("cancel", action.track)
        elif isinstance(action, Param):
            hcop = self.s.next_hcop()
            self.params[hcop] = (lane, [])
            self.client.send(zv.param_command(action.link, hcop, action.sub_type, action.data))
            self.waiting[lane] = ("param", hcop)
        elif isinstance(action, LinkOp):
            self.link_ops[action.link] = (lane, action)
            self.client.send(zv.open_link(action.link) if action.open_it else zv.close_link(action.link))
            self.waiting[lane] = ("link", action.link)
        elif isinstance(action, Wait):
            self.waiting[lane] = ("wait",)
            self.timer(time.monotonic() + action.seconds, ("advance", lane, None))

    def start_cop(self, lane, cop, step):
        hcop = self.s.next_hcop()
        track = Track(lane, cop, hcop, step)
        if cop.link in self.monitors and cop.cop_type == STARTCOMM:
            self.monitors[cop.link] = track
        self.tracks[hcop] = track
        expected = cop.expected if cop.expected is not None else [zv.expected_response(0, 1)]
        self.client.send(zv.comprimitive(cop.link, hcop, data=cop.data, num_send=cop.num_send, num_recv=cop.num_recv,
                                         cop_type=cop.cop_type, period=cop.period, expected=expected))
        if cop.cancel_after is not None:
            self.timer(time.monotonic() + cop.cancel_after, ("cancel", track))
        return track

    def send_cancel(self, track):
        if track.ended or track.cancelled_at is not None or track.cop.link in self.cancels:
            if track.cop.link in self.cancels and not track.ended and track.cancelled_at is None:
                self.timer(time.monotonic() + 0.05, ("cancel", track))
            return
        track.cancelled_at = time.monotonic()
        self.cancels[track.cop.link] = track
        self.client.send(zv.control(track.cop.link, CANCEL, track.hcop))

    def bound(self, track):
        cop = track.cop
        if cop.num_send < 0:
            return (track.cancelled_at or float("inf")) + BOUND_S
        cycles = max(1, cop.num_send) * cop.period / 10000.0
        return track.started + cycles + BOUND_S

    def end(self, track, how):
        track.ended = how
        if track.cop.link in self.monitors and track.cop.cop_type == STOPCOMM:
            self.monitors[track.cop.link] = None
        self.tracks.pop(track.hcop, None)
        self.ended[track.hcop] = track
        if len(self.ended) > 5000:
            for hcop in list(self.ended)[:2500]:
                del self.ended[hcop]
        right = track.right = self.oracle.judge(track)
        if self.log is not None:
            self.log.write("%.3f %s %s link %d hCop 0x%X %s%s: %s\n"
                           % (time.monotonic() - track.started, track.step, track.cop.name, track.cop.link,
                              track.hcop, track.cop.data[:8].hex(), " (%s)" % track.cop.fault if track.cop.fault else "",
                              track.describe()))
        lane = track.lane
        if right and not track.cop.fault and track.cop.cop_type == SENDRECV and track.errors() \
                and track.cancelled_at is None:
            lane.bad_in_a_row += 1
            if lane.bad_in_a_row == UNUSABLE_AFTER:
                self.oracle.violation("stuck", track, "%d ComPrimitives in a row without fault ended with errors: "
                                      "the link is not usable" % UNUSABLE_AFTER)
        elif track.results() or (track.cop.cop_type != SENDRECV and not track.errors()):
            lane.bad_in_a_row = 0
        if self.waiting.get(lane) is track:
            self.advance(lane, track)

    # ---- messages ---------------------------------------------------------
    def take(self, m):
        if m.kind == zv.LOG:
            return
        if m.kind == zv.CONTROL_ANSWER:
            if m.sub == CANCEL:
                self.cancel_answer(m)
            return
        if m.kind in (zv.ACK, zv.READBACK) and m.hcop in self.params:
            lane, codes = self.params[m.hcop]
            if m.kind == zv.ACK and m.code not in (201, FINAL):
                codes.append(m.code)
            if m.kind == zv.READBACK or m.code == FINAL:
                del self.params[m.hcop]
                if codes:
                    self.oracle.counts["ComParam errors"] += 1
                self.advance(lane, codes)
            return
        if m.kind not in (zv.ACK, zv.RESULT):
            return
        if m.link in self.monitors and m.kind == zv.RESULT:
            self.monitor_result(m)
            return
        if m.kind == zv.ACK and m.hcop == zv.HCOP_NONE and m.link in self.link_ops:
            self.link_done(m)
            return
        if m.hcop == zv.HCOP_LINK or m.hcop == zv.HCOP_NONE:
            if m.kind == zv.ACK:
                self.link_reports[(m.link, m.code)] += 1
                self.down[m.link] = True
            return
        track = self.tracks.get(m.hcop)
        if track is None:
            late = self.ended.get(m.hcop)
            if late is not None:
                late.events.append(("ack", m.code) if m.kind == zv.ACK else ("result", m.data, m.urid))
                self.oracle.violation("after the end", late, "%r after its end" % m)
            return
        if m.kind == zv.RESULT:
            track.events.append(("result", bytes(m.data), m.urid))
            return
        track.events.append(("ack", m.code))
        if m.code == STARTED and track.sent is None:
            track.sent = time.monotonic()
        if m.code == FINAL:
            self.end(track, "final")

    def link_done(self, m):
        lane, op = self.link_ops.pop(m.link)
        if m.code != 0:
            self.oracle.counts["link open/close errors"] += 1
        if op.open_it and op.settings is not None and m.code == 0:
            # The link's ComParams again (an opened link has the defaults).
            hcop = self.s.next_hcop()
            self.params[hcop] = (lane, [])
            self.client.send(zv.param_command(op.link, hcop, 0, op.settings))
            self.waiting[lane] = ("param", hcop)
            return
        self.advance(lane, m.code)

    def monitor_result(self, m):
        """A monitor's records come with the hCop of its StartComm, after
        that StartComm's end, for as long as the monitor runs; none after
        the end of its StopComm."""
        start = self.monitors[m.link]
        if start is None:
            late = self.ended.get(m.hcop)
            if late is not None:
                self.oracle.violation("after the end", late, "monitor record after the end of its StopComm")
            return
        self.oracle.counts["monitor records"] += 1
        if m.link == CAN_MON and self.pcap_check:
            for _, ident, _, flags, data in decode_can_records(m.data):
                self.monitor_frames[(ident, bool(flags & 0x20), bytes(data))] += 1

    def cancel_answer(self, m):
        track = self.cancels.pop(m.link, None)
        if track is None:
            return
        track.events.append(("cancel", m.value))
        lane = track.lane
        if m.value == 0:
            if track.ended:
                if track.right:
                    self.oracle.counts["right"] -= 1
                track.right = False
                self.oracle.violation("double end", track, "final acknowledgement and then the cancel's answer 0")
            else:
                self.end(track, "cancel")
        elif not track.ended:
            self.oracle.violation("stuck", track, "the server no longer knows a ComPrimitive that has not ended "
                                  "(cancel answer %d)" % m.value)
            self.end(track, "cancel")
        if self.waiting.get(lane) == ("cancel", track):
            self.advance(lane, m.value)

    # ---- the run ----------------------------------------------------------
    def sample(self, started):
        pid = self.s.server.proc.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            return
        self.samples.append((time.monotonic() - started, rss, cpu_seconds(pid)))

    def run(self, seconds, sample_every=5.0):
        started = time.monotonic()
        for lane in self.lanes:
            lane.gen = lane.actions()
            lane.stopping = False
            self.waiting[lane] = None
        for lane in self.lanes:
            self.advance(lane)
        stop_at = started + seconds
        next_sample = started
        draining = False
        while True:
            now = time.monotonic()
            if now >= next_sample:
                self.sample(started)
                next_sample = now + sample_every
            if not draining and now >= stop_at:
                draining = True
                for lane in self.lanes:
                    lane.stopping = True
                for track in list(self.tracks.values()):
                    if track.cop.num_send < 0:
                        self.send_cancel(track)
            if draining and not self.tracks and not self.params and not self.cancels and not self.link_ops:
                break
            if draining and now > stop_at + 3 * BOUND_S:
                raise Failure("no answer to %d ComParam commands and %d cancels on links %s"
                              % (len(self.params), len(self.cancels), sorted(self.cancels)))
            for track in list(self.tracks.values()):
                if now > self.bound(track):
                    self.oracle.violation("stuck", track, "no end within %.0f s" % (now - track.started))
                    self.end(track, "stuck")
            while self.timers and self.timers[0][0] <= now:
                _, _, what = heapq.heappop(self.timers)
                if what[0] == "advance":
                    if not what[1].stopping or what[2] is not None:
                        self.advance(what[1], what[2])
                elif what[0] == "cancel" and not what[1].ended:
                    self.send_cancel(what[1])
            wait = 0.05
            if self.timers:
                wait = max(0.0, min(wait, self.timers[0][0] - time.monotonic()))
            m = self.client.recv(wait)
            while m is not None:
                self.take(m)
                m = self.client.recv(0)
        self.sample(started)

    def close(self):
        """Ends the server; its exit code and whether the sanitizers reported."""
        code = self.s.close()
        if self.pcap_check and os.path.exists(self.s.pcap_path):
            self.check_monitor_records()
        if self.pcap_copy and self.s.pcap_path and os.path.exists(self.s.pcap_path):
            import shutil
            shutil.copyfile(self.s.pcap_path, self.pcap_copy)
        if self.peer is not None:
            self.peer.close()
            if self.log is not None:
                # What the K-line carried, for the reading of a K-line violation.
                for event in self.peer.events[-400:]:
                    self.log.write("K-line %s\n" % json.dumps(event, sort_keys=True))
        if self.log is not None:
            self.log.close()
            self.log = None
        stderr = self.s.server.stderr
        sanitizer = any(word in stderr for word in ("AddressSanitizer", "LeakSanitizer", "runtime error:",
                                                    "UndefinedBehaviorSanitizer"))
        return code, sanitizer, stderr

    def check_monitor_records(self):
        """Every frame the CAN monitor recorded was on the bus, at most as
        often as it was."""
        on_bus = collections.Counter((f.id, f.extended, f.data) for f in capture.read(self.s.pcap_path))
        for frame, n in sorted(self.monitor_frames.items()):
            if n > on_bus[frame]:
                self.oracle.counts["wrong"] += 1
                if len(self.oracle.violations) < 20:
                    self.oracle.violations.append(
                        "seed %s: the CAN monitor recorded %X %s %d times, the bus carried it %d times"
                        % (self.seed, frame[0], frame[2].hex(), n, on_bus[frame]))

    def remove(self):
        self.s.remove()

    # ---- report -------------------------------------------------------------
    def count_line(self):
        o = self.oracle
        faults = ", ".join("%s %d" % kv for kv in sorted(o.faults.items())) or "none"
        errors = ", ".join("%d: %d" % kv for kv in sorted(o.errors.items())) or "none"
        reports = ", ".join("link %d %d: %d" % (kv[0] + (kv[1],)) for kv in sorted(self.link_reports.items())) or "none"
        return ("seed %s: %d ComPrimitives, %d right, %d wrong, %d stuck, %d silent, %d double end, %d after the end; "
                "faults by kind: %s; errors by code: %s; link reports: %s"
                % (self.seed, o.counts["ComPrimitives"], o.counts["right"], o.counts["wrong"], o.counts["stuck"],
                   o.counts["silent"], o.counts["double end"], o.counts["after the end"], faults, errors, reports))

    def violation_line(self):
        """Every violation counted by lane and kind (the list keeps only the first)."""
        return "violations by lane: " + (", ".join("%s %s %d" % (lane, kind, n) for (lane, kind), n
                                                   in sorted(self.oracle.by_link_type.items())) or "none")

    def lane_line(self):
        return "ComPrimitives by lane: " + ", ".join("%s %d" % kv for kv in sorted(self.oracle.per_lane.items()))

    def switch_line(self):
        return "ECU fault switches of the seed: " + "; ".join(
            "%s %s" % (name, json.dumps(v, sort_keys=True)) for name, v in sorted(self.switches.items()))

    def violations(self):
        return list(self.oracle.violations)

    def rss_line(self):
        if not self.samples:
            return "RSS: no samples"
        first, mid, last = self.samples[0], self.samples[len(self.samples) // 2], self.samples[-1]
        cpu = (last[2] - first[2]) / (last[0] - first[0]) if last[0] > first[0] else 0.0
        return ("server RSS start/middle/end %d/%d/%d kB (at %.0f/%.0f/%.0f s), CPU %.3f cores"
                % (first[1], mid[1], last[1], first[0], mid[0], last[0], cpu))
