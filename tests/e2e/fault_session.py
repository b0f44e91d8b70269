"""A seeded session with faults, judged ComPrimitive by ComPrimitive: one
server (serverharness.SERVER) runs several links at once on the timed
500 kbit/s bus (ISO 15765-2 switching between physical and functional
requests, a URID link, a cyclic link, raw CAN, TP2.0, TP1.6, KW1281 on
TP1.6, links whose set-ups fail, the CAN monitor; on linkserv_j2534 also
KWP2000 and KW1281 on K-line and the K-line monitor), each lane with its own
series of ordinary, cyclic, endless (cancelled later), send-only, cyclic
send-only and long ComPrimitives, ComPrimitives with their own sets and
ComParams at their extremes, cancels, StopComm/StartComm cycles, URID
swaps, bursts to the queue's limit, links closed while they run, links
closed and opened again with an answer owed, cancels under "no limit"
P2max, a client that reuses its handles (a pool of a few hCops per lane),
and now and then a client that leaves and a new one. The faults are the simulators'
own switches: the seed sets the ECUs' fault counters and picks, step by
step, the requests whose answers misbehave, so that the same seed gives the
same actions and faults. The ECUs finish what they owe, as real ones do.
Every kind of fault or act has a name (KINDS) by which a session leaves it
out.

Every ComPrimitive is judged (Oracle): exactly one end (its final
acknowledgement, or the answer 0 to its cancel) and nothing after it; every
result one that the ECU sends in answer to that very request; cycle by
cycle, no result of a send-only ComPrimitive, no more results than receive
cycles, no cycle without result unless with its error code, exactly its
send cycles; a set-up that cannot succeed ends with its code; on the
simulator's clock (the transmit stamps of the 204 acknowledgements) its
period kept, and the request after an ended one within the owed-answer
window; an end within its bound; and, against the simulator's capture, a
time-out code of a request whose ECU's answer was whole inside the window
is wrong. The capture also counts what each fault that acts on the bus did
(injection_line). Shared by the end-to-end test and the benchmark."""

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
REMOVE_URID = 0x0B
NOT_FOUND = 29
BOUND_S = 40.0          # every ComPrimitive ends within this (beyond its cycles)
CYCLE_PERIOD = 1000     # 100-microsecond units: 100 ms
UNUSABLE_AFTER = 6      # clean ComPrimitives in a row ending with errors: the link is stuck
# A StartComm refused because another connection on the bus holds the
# connection identifier (TP2.0 channels take 0x300-0x307, TP1.6 and KW1281
# on TP1.6 in bus class 1 0x300 plus the destination): the link has said why
# it cannot be set up, and is usable again once the other one lets go.
IDENTIFIER_TAKEN = {2004, 2005, 2006, 3004, 3005, 3006, 6004}
QUEUE_FULL, QUEUE_LENGTH = 30, 30
# A cycle's request goes out within 50 ms and a fifth of the period of
# where the period puts it.
PERIOD_TOLERANCE_S, PERIOD_TOLERANCE_PART = 0.05, 0.2
# The pause after an answer before the next request (CP_P3Min; the session
# keeps the links' defaults, 55 ms at most).
P3MIN_S = 0.055
# The request after an ended one goes out within its owed-answer window
# and this much more (the simulator's clock; the server's own reaction).
WINDOW_TOLERANCE_S = 0.4
SENT = 204
# TP2.0: the ECU's T1 (8A, 100 ms), after which a frame whose acknowledgement
# was lost goes again.
TP20_ACK_TIMEOUT_S = 0.1
STORM_LIMIT_S = 2.0     # the storm's completion time-out (its own set)
A163_RC78_COMPLETION, A163_RC78_HANDLING, A163_TRANSMIT_IND = 42, 46, 108
A101_P2MAX, A101_TRANSMIT_IND, K63_TRANSMIT_IND = 0, 100, 49
K63_P2MAX = 1
NO_LIMIT = struct.pack(">I", 0xFFFFFFFF)
# The longest the request after one ended under "no limit" P2max waits for
# that one's answer: the link type's built-in P2*, on ISO 15765-2 the tester
# present period (the session keeps the engine's tester present on, 2 s).
NO_LIMIT_BOUND_S = {"ISO 15765-2": 2.0, "TP2.0": 6.0, "TP1.6": 6.0}
# A client that reuses its handles: each lane's pool of a few hCops, taken
# again once the ComPrimitive or ComParam command that had one has ended.
HANDLE_POOL, HANDLE_REUSE = 3, 0.3
T72_DEST, P89_DEST = 101 + 4, 101 + 38

ISO_SWITCH, ISO_URID, ISO_CYCLIC = 0, 1, 2
RAW, TP20, TP16, KW16, CAN_MON = 322, 200, 260, 387, 382
KWP_K, KW_K, K_MON = 320, 386, 384
TP20_SETUP, TP16_SETUP = 201, 261   # links whose set-ups fail
ABSENT, REFUSING = 5, 6             # ECU addresses: nobody there, an ECU that refuses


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
    ("late consecutive frames", 0x03, 20, {"faults": {"cf_delay_ms": 1200}, "busy_s": 3.9}),
    ("late flow control", 0x04, 20, {"faults": {"flow_delay_ms": 600}, "long_request": True}),
    ("flow control waits", 0x05, 20, {"faults": {"wait_frames": 2}, "long_request": True}),
    ("no flow control", 0x06, 20, {"faults": {"no_flow_control": True}, "long_request": True}),
    ("late answer", 0x07, 30, {"delay_ms": 1400}),
    ("not-ready answer", 0x08, 40, {"not_ready": 300}),
    ("answer after a cancel", 0x09, 4000, {"delay_ms": 100, "cancel_ms": (50, 300)}),
    ("split answer", 0x0A, 700, {"faults": {"cf_delay_ms": 4}}),
    ("missing answer", 0x0B, 0, {"no_answer": True}),
    # Its multi-frame answer comes after the window, begun 3-10 ms before the lane's next request.
    ("message just before a request", 0x0C, 40, {"delay_ms": 1300, "before_next_s": (0.003, 0.010)}),
]
# A routine that answers "busy, response pending" for a while: with
# CP_RC78Handling 1 and a completion time-out of its own set below the
# storm's length, the ComPrimitive ends at that limit (or is cancelled
# during the storm), and the ECU finishes the storm and the answer after it.
STORM = bytes.fromhex("3101FA0C")
STORM_PENDING, STORM_EVERY_MS, STORM_LENGTH = bytes.fromhex("7F3178"), 400, 8
STORM_ANSWER = bytes.fromhex("7101FA0C55")
# Faults whose answer comes after the request's own answer window: beside a
# cyclic ComPrimitive of the same link it would be the answer a cycle waits
# for, which no layer can tell apart.
AFTER_THE_WINDOW = ("late answer", "missing answer", "message just before a request")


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
    storm = [STORM_PENDING] + [{"data": s.hexs(STORM_PENDING), "delay_ms": STORM_EVERY_MS}] * (STORM_LENGTH - 1)
    services.append(s.service(STORM, storm + [{"data": s.hexs(STORM_ANSWER), "delay_ms": STORM_EVERY_MS}]))
    ecu.add(STORM, [STORM_PENDING, STORM_ANSWER], "response-pending storm")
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
                       ("answer after a cancel", 0xF3), ("channel cleared behind the answer", 0xF4),
                       ("owed answer at the window's end", 0xF5), ("owed answer at the window's end", 0xF6),
                       ("owed answer at the window's end", 0xF7)]
# The TP2.0 owed answer: cancelled 30 ms after its 201 and answered just
# before, at or just after the end of the window (P2max 1 s) the next
# request waits in.
TP20_OWED_CANCEL_S = 0.03
TP20_OWED_AT_MS = {0xF5: 999, 0xF6: 1001, 0xF7: 1003}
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
        # An owed answer in one frame, as an identification read's.
        ans = bytes([0x61, code, 0x20]) + pattern(code, 1 if code in TP20_OWED_AT_MS else 12)
        if code == 0xF0:
            services.append({"request": s.hexs(req), "answers": [{"disconnect": True}]})
            ecu.add(req, [], kind)
            continue
        answers = {0xF1: [{"data": s.hexs(ans), "delay_ms": 1600}],
                   0xF2: ["7F 21 78", {"data": s.hexs(ans), "delay_ms": 300}],
                   0xF3: [{"data": s.hexs(ans), "delay_ms": 400}],
                   # The ECU clears the channel right behind its answer, before our acknowledgement.
                   0xF4: [{"data": s.hexs(ans), "disconnect_behind": True}],
                   0xF5: [{"data": s.hexs(ans), "delay_ms": TP20_OWED_AT_MS[0xF5]}],
                   0xF6: [{"data": s.hexs(ans), "delay_ms": TP20_OWED_AT_MS[0xF6]}],
                   0xF7: [{"data": s.hexs(ans), "delay_ms": TP20_OWED_AT_MS[0xF7]}]}[code]
        services.append({"request": s.hexs(req), "answers": answers})
        ecu.add(req, [b"\x7F\x21\x78", ans] if code == 0xF2 else [ans], kind)
    faults = {"wrong_sequence": 150, "lose_ack": rng.randint(5, 120), "repeat_ack": rng.randint(0, 3),
              "disconnect_after_ms": rng.choice([0, rng.randint(6000, 25000)])}
    faults[rng.choice(["stall_mid_answer", "disconnect_mid_answer"])] = rng.randint(40, 120)
    if rng.random() < 0.4:
        faults["not_ready"] = 1
    faults = {key: v for key, v in faults.items() if v}
    # Some ECUs acknowledge a few milliseconds late.
    ack_delay = rng.choice([0, 3, 3, 5])
    return {"name": "tp20", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
            "t1": "8A", "t3": "01", "channel_test_ms": rng.choice([0, 700, 1500]), "faults": faults,
            "ack_delay_ms": ack_delay, "finish_answers": True, "services": services}, dict(faults, ack_delay_ms=ack_delay)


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
    return t.tp16_ecu("tp16", services=services, keep_alive_ms=rng.choice([0, 400, 900]), faults=faults,
                      finish_answers=True), faults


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
    return t.kw_ecu("kw16", address=2, tx_low="41", services=services, faults=faults, finish_answers=True), faults


def can_scenario(seed, echo_order=(1, 0)):
    rng = random.Random("%s:vehicle" % seed)
    ecus = {name: Ecu() for name in ("engine", "gearbox", "gateway", "abs", "body", "tp20", "tp16", "kw16")}
    # Every ECU finishes what it owes, as real ones do: an answer owed to
    # an ended ComPrimitive may cross the next request.
    owe = {"finish_answers": True}
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, uds_services(ecus["engine"], 0xE0, 0)
                       + functional_services(ecus["engine"], 0xE0), functional_id="7DF", padding="AA", **owe)
    gearbox = s.uds_ecu("gearbox", 0x7E4, 0x7EC, functional_services(ecus["gearbox"], 0xE4), functional_id="7DF",
                        **owe)
    gateway = s.uds_ecu("gateway", 0x7E1, 0x7E9, uds_services(ecus["gateway"], 0xE1, 100), block_size=4, stmin=1,
                        **owe)
    abs_ = s.uds_ecu("abs", 0x7E3, 0x7EB, uds_services(ecus["abs"], 0xE3, 200), **owe)
    body = s.uds_ecu("body", 0x7E2, 0x7EA, [s.service(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"])], padding="AA",
                     **owe)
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
    # Set-ups that fail: a TP2.0 and a TP1.6 ECU that refuse every
    # connection (address REFUSING); nobody answers address ABSENT.
    refusing = [{"name": "tp20 refusing", "protocol": "tp20", "address": REFUSING, "receive_id": "748",
                 "faults": {"refuse_setup": "D6"}, "services": []},
                t.tp16_ecu("tp16 refusing", address=REFUSING, tx_low="46", faults={"refuse_setup": True})]
    scenario = {"bus": {"bitrate": 500000, "timing": "timed"},
                "ecus": [engine, gearbox, gateway, abs_, body, tp20, tp16, kw16] + refusing,
                "traffic": traffic, "device": dict(device), "xl_device": dict(device)}
    switches = {"tp20": tp20_faults, "tp16": tp16_faults, "kw16": kw16_faults,
                "dropped echoes": [d["count"] for d in drop]}
    return scenario, ecus, switches


# ---- what the ECUs did on the bus (the capture) ------------------------------
# The faults are injected by the simulator; the capture shows each one that
# fired, and the answers the ECUs sent with their times, against which a
# time-out code is judged.

UDS_IDS = {0x7E0: 0x7E8, 0x7E1: 0x7E9, 0x7E2: 0x7EA, 0x7E3: 0x7EB}   # request -> response identifier
TP20_ECU_ID = 0x300
FLOW_KINDS = {0x04: "late flow control", 0x05: "flow control waits", 0x06: "no flow control"}
LATE_FLOW_US = 500000     # the ECU's flow control is 600 ms late
JUST_BEFORE_US = 20000    # the next request within this of the message's first frame
TIMEOUT_CODE = 307
# Links whose time-out codes are judged: link -> the request identifier of its ECU (TP2.0: none).
TIMEOUT_JUDGED = {ISO_SWITCH: 0x7E0, ISO_URID: 0x7E1, TP20: None}
ANSWERED_MARGIN_S = 0.05  # an answer whole this long before the window's end was in time on any clock


def timeout_judged(track):
    """Whether a time-out code of `track` is judged against the capture: one
    physical request with the link's own set on a link whose ECU answers
    nothing else (a cyclic ComPrimitive beside it would)."""
    cop = track.cop
    return (cop.link in TIMEOUT_JUDGED and cop.num_send == 1 and cop.params is None and not cop.by_urid
            and cop.cop_type == SENDRECV and cop.num_recv > 0 and track.ended == "final"
            and TIMEOUT_CODE in track.errors())


def flow_control_injections(frames, out):
    """Per flow-control kind, the first frames of its requests whose flow
    control came as the fault says: a WAIT first, 600 ms late, or none
    before the tester's next request."""
    pending = {}   # request identifier -> (kind, time of its first frame)
    requests = {v: k for k, v in UDS_IDS.items()}
    for f in frames:
        if f.extended or not f.data:
            continue
        pci = f.data[0] >> 4
        if f.id in UDS_IDS and pci in (0, 1):
            kind = pending.pop(f.id, (None,))[0]
            if kind == "no flow control":
                out[kind] += 1
            if pci == 1 and f.data[2:4] == b"\x2E\xFA" and f.data[4:5] and f.data[4] in FLOW_KINDS:
                pending[f.id] = (FLOW_KINDS[f.data[4]], f.time_us)
        elif f.id in requests and pci == 3 and requests[f.id] in pending:
            kind, at = pending.pop(requests[f.id])
            if (kind == "flow control waits" and f.data[0] == 0x31) or \
                    (kind == "late flow control" and f.time_us - at >= LATE_FLOW_US):
                out[kind] += 1
    out["no flow control"] += sum(1 for kind, _ in pending.values() if kind == "no flow control")


def isotp_messages(frames, ident):
    """(first frame's time, last frame's time, payload) of every whole
    message on `ident` (classic frames, normal addressing), sequence
    numbers checked as a receiver does."""
    out, current = [], None
    for f in frames:
        if f.id != ident or f.extended or not f.data:
            continue
        pci = f.data[0] >> 4
        if pci == 0 and 0 < (f.data[0] & 0x0F) < len(f.data):
            out.append((f.time_us, f.time_us, bytes(f.data[1:1 + (f.data[0] & 0x0F)])))
            current = None
        elif pci == 1 and len(f.data) == 8:
            current = [f.time_us, ((f.data[0] & 0x0F) << 8) | f.data[1], bytearray(f.data[2:]), 1]
        elif pci == 2 and current is not None:
            if f.data[0] & 0x0F != current[3]:
                current = None
                continue
            current[2] += f.data[1:]
            current[3] = (current[3] + 1) & 0x0F
            if len(current[2]) >= current[1]:
                out.append((current[0], f.time_us, bytes(current[2][:current[1]])))
                current = None
    return out


def tp20_messages(frames, ident):
    """The same for the TP2.0 data frames on `ident`."""
    out, current, expected = [], None, None
    for f in frames:
        if f.id != ident or f.extended or not f.data or f.data[0] & 0xC0:
            continue
        sn = f.data[0] & 0x0F
        if expected is not None and sn != expected:
            current = None
        expected = (sn + 1) & 0x0F
        if current is None:
            current = [f.time_us, bytearray()]
        current[1] += f.data[1:]
        if f.data[0] >> 4 in (1, 3):
            body = current[1]
            if len(body) >= 2:
                length = ((body[0] & 0x0F) << 8) | body[1]
                if len(body) - 2 >= length:
                    out.append((current[0], f.time_us, bytes(body[2:2 + length])))
            current = None
    return out


def bus_injections(frames, out):
    """Counts of the TP2.0 channels cleared right behind an answer, of the
    owed answers sent around the window's end, and of the ECU messages
    begun just before the tester's next request."""
    previous = None
    for f in frames:
        if f.id == TP20_ECU_ID and f.data == b"\xA8" and previous is not None and previous.id == TP20_ECU_ID \
                and previous.data and previous.data[0] & 0xC0 == 0 and previous.data[0] >> 4 in (1, 3):
            out["channel cleared behind the answer"] += 1
        previous = f
    out["owed answer at the window's end"] += sum(
        1 for m in tp20_messages(frames, TP20_ECU_ID) if m[2][:1] == b"\x61" and m[2][1] in TP20_OWED_AT_MS)
    for request_id, response_id in UDS_IDS.items():
        starts = [m[0] for m in isotp_messages(frames, response_id) if m[2][1:3] == b"\xFA\x0C"]
        asks = [f.time_us for f in frames if f.id == request_id and f.data and f.data[0] >> 4 in (0, 1)]
        out["message just before a request"] += sum(
            1 for t in starts if any(0 < a - t <= JUST_BEFORE_US for a in asks))


def answered_in_time(track, frames, origin_us, previous):
    """The answer the ECU sent to `track`'s request whole inside the window
    from its confirmation, or None: then a time-out code is undeserved."""
    stamp = next(track_stamps(track.events), None)
    if stamp is None or origin_us is None:
        return None
    confirmed = origin_us + stamp
    window = track.lane.p2max - ANSWERED_MARGIN_S
    if track.lane.link == TP20:
        messages = tp20_messages(frames, TP20_ECU_ID)
    else:
        messages = isotp_messages(frames, UDS_IDS[TIMEOUT_JUDGED[track.lane.link]])
    ecu = track.lane.ecu
    own = ecu.answers.get(bytes(track.cop.data), [])
    # What the ComPrimitive before may still have been owed looks the same.
    before = ecu.answers.get(bytes(previous.cop.data), []) if previous is not None else []
    for start, end, payload in messages:
        if confirmed < start and end <= confirmed + window * 1e6 and payload in own and payload not in before \
                and not (payload[:1] == b"\x7F" and payload[2:3] == b"\x78"):
            return (payload, (end - confirmed) / 1e6)
    return None


# ---- K-line: an outside KWP2000 ECU whose faults the session picks ---------

KLINE_FAULTS = ["stray byte", "bad checksum", "pause inside the answer", "empty start of message", "late answer",
                "no answer", "answer after a cancel", "spaced answer", "frame to another tester",
                "frame from another ECU", "ECU leaves mid-answer", "ECU away", "broken frame and a burst",
                "empty start of message alone"]
# The faults of a round at a P1max of its extremes (or the built-in one).
EXTREME_ROUND_FAULTS = (None, "broken frame and a burst", "empty start of message alone")
# The K88 CP_P1Max of such a round: the built-in 20 ms and its extremes.
P1MAX_EXTREMES = [200, 1 << 24, 50000000, 0x7FFFFFFF, 0xFFFFFFFF]
# The simulated device's K-line hand-over lag of a session (ms): each ECU
# byte handed over late, in batches, with its line stamp.
HAND_OVER_MS = [0, 0, 5, 9]
# Faults that need address bytes in the frames.
ADDRESSED_ONLY = ("frame to another tester", "frame from another ECU")
LATE_S = {"late answer": 1.4, "answer after a cancel": 0.3}
K_P1MAX_MS = 200        # the KWP2000 K-line link's P1max
# The layer waits for the message a start of message announces at most half
# the ECU's P3max (5 s): the device hands a frame over only at its end, and
# one still on the line after that wait holds every later request's frame
# (and its echo) behind it. A spaced answer stays well inside it.
SPACED_LINE_S = 2.0
K_BYTE_MS = 10 / 10.4   # a K-line character at 10400 baud
AWAY_S = 3.0            # how long an ECU that is away stays silent
# The header forms the ECU's key bytes choose: (key bytes, address bytes,
# an additional length byte).
HEADER_FORMS = [(b"\xEF\x8F", True, True), (b"\xD5\x8F", False, False), (b"\x57\x8F", False, True)]


def kwp_parse(data):
    """(payload, address bytes) of a tester frame, or (None, False)."""
    if not data:
        return None, False
    addressed = bool(data[0] & 0x80)
    at = 3 if addressed else 1
    n = data[0] & 0x3F
    if n == 0:
        if len(data) <= at:
            return None, addressed
        n = data[at]
        at += 1
    if len(data) < at + n + 1:
        return None, addressed
    return data[at:at + n], addressed


def kwp_frame(payload, addressed, target=0xF1, source=0x10):
    """An ECU frame in the form of the tester's request."""
    n = len(payload)
    if addressed:
        head = bytes([0x80 | n, target, source]) if n <= 63 else bytes([0x80, target, source, n])
    else:
        head = bytes([n]) if n <= 63 else bytes([0x00, n])
    body = head + bytes(payload)
    return body + bytes([sum(body) & 0xFF])


def spaced_gap_ms(drawn, length, addressed):
    """The pause between the bytes of a spaced answer of `length` bytes: the
    one drawn, shortened where the frame would outlast SPACED_LINE_S."""
    n = len(kwp_frame(bytes(3 + length), addressed))
    if n < 2:
        return drawn
    return max(0, min(drawn, int((SPACED_LINE_S * 1000 - n * K_BYTE_MS) / (n - 1))))


class FaultyKLinePeer(p.Peer):
    """The KWP2000 K-line ECU as a peer of the simulator's K-line endpoint:
    it answers 21 xx with 61 xx and the request's tag, in the header form of
    its key bytes, misbehaving as the session asked for that tag (set_fault
    before the request goes out)."""

    def __init__(self):
        super().__init__({})
        self.fault_of = {}
        self.answer_tester_present = True
        self.key_bytes = HEADER_FORMS[0][0]
        self.gap_ms = 1           # the pause between the bytes of its answers
        self.away_until = 0.0     # it hears nothing until then (wall clock, which the simulator follows)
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
            if event.get("event") != "tester" or time.monotonic() < self.away_until:
                continue
            data = bytes.fromhex(event["data"])
            for datagram in self.reply(data):
                self.sock.sendto(json.dumps(datagram).encode(), self.path)

    def chatter(self, on):
        """Another node on the line sends a byte every 40 ms while `on`,
        whichever ECU is awake (nothing without the simulator)."""
        stop = getattr(self, "chatter_stop", None)
        if stop is not None:
            stop.set()
            self.chatter_thread.join()
            self.chatter_stop = None
        if not on or getattr(self, "sock", None) is None:
            return
        stop = self.chatter_stop = threading.Event()

        def run():
            datagram = json.dumps({"send": "55", "gap_ms": 0, "other_node": True}).encode()
            while not stop.wait(0.04) and not self.stop:
                try:
                    self.sock.sendto(datagram, self.path)
                except OSError:
                    pass
        self.chatter_thread = threading.Thread(target=run, daemon=True)
        self.chatter_thread.start()

    def send_later(self, datagram, tag):
        if not self.stop and self.sock is not None:
            try:
                self.sock.sendto(json.dumps(datagram).encode(), self.path)
            except OSError:
                pass
        with self.lock:
            self.late_sent.add(tag)

    def reply(self, data):
        payload, addressed = kwp_parse(data)
        if payload is None:
            return []
        if payload == b"\x81":
            return [p.send(kwp_frame(b"\xC1" + self.key_bytes, addressed))]
        if payload == b"\x3E":
            # The engine's own tester present (3E, no response wanted but one comes).
            return [p.send(kwp_frame(b"\x7E", addressed))] if self.answer_tester_present else []
        if len(payload) != 4 or payload[0] != 0x21:
            return []
        tag = payload[1] << 8 | payload[2]
        answer = self.answer_of(tag, payload[3])
        frame = kwp_frame(answer, addressed)
        fault = self.fault_of.pop(tag, None)
        if fault == "stray byte":
            return [p.send(b"\x55", after_ms=2), p.send(frame, after_ms=40, gap_ms=self.gap_ms)]
        if fault == "bad checksum":
            return [p.send(frame[:-1] + bytes([(frame[-1] + 1) & 0xFF]), gap_ms=self.gap_ms)]
        if fault == "pause inside the answer":
            cut = len(frame) // 2
            return [p.send(frame[:cut]), p.send(frame[cut:], after_ms=60)]
        if fault == "empty start of message":
            return [p.start_of_message(after_ms=3), p.send(frame, after_ms=30)]
        if fault == "spaced answer":
            return [p.send(frame, gap_ms=self.gap_ms)]
        if fault == "frame to another tester":
            return [p.send(kwp_frame(answer[:3] + b"\xEE\x77", True, target=0xF2)), p.send(frame, after_ms=30)]
        if fault == "frame from another ECU":
            return [p.send(kwp_frame(answer[:3] + b"\xEE\x78", True, source=0x11)), p.send(frame, after_ms=30)]
        if fault == "ECU leaves mid-answer":
            return [p.send(frame[:max(1, len(frame) // 2)])]
        if fault == "broken frame and a burst":
            # A header that claims a frame of one data byte, whose checksum
            # fails, and at once the answer: nothing behind it is a frame.
            return [p.send((b"\x81" if addressed else b"\x01") + frame, gap_ms=1)]
        if fault == "empty start of message alone":
            return [p.start_of_message(after_ms=3)]
        if fault == "ECU away":
            self.away_until = time.monotonic() + AWAY_S
            return []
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
                 fault=None, cancel_after=None, alongside=False, name="", expected=None, recovery=False,
                 params=None, window=None, timed=False, connects=None, by_urid=False, confirmed_late=0.0):
        self.link, self.data, self.num_send, self.num_recv = link, bytes(data), num_send, num_recv
        self.cop_type, self.period, self.check, self.fault = cop_type, period, check, fault
        self.cancel_after, self.alongside, self.name = cancel_after, alongside, name or data[:3].hex()
        self.expected = expected
        # Its own ComParam set (flag bit 0), for it alone.
        self.params = params
        # How long, in seconds on the simulator's clock from its request's
        # confirmation, an answer it still owes may hold the next request
        # of its link once it has ended (None: not judged).
        self.window = window
        # Its cycles keep their period (judged on the transmit stamps).
        self.timed = timed
        # How much later than its period a cycle's request may be confirmed
        # where the ECU acknowledges each frame: a lost acknowledgement sends
        # the frame again after the acknowledgement time-out, and the
        # confirmation (the 204's stamp) comes with the repetition's.
        self.confirmed_late = confirmed_late
        # A StartComm whose set-up cannot succeed (False): it must end with
        # its error code.
        self.connects = connects
        # Results are told apart by their URID: at most one from each.
        self.by_urid = by_urid
        # A StartComm after an error, as an application sends it: it follows
        # the server's answers, so it draws nothing from the seed and has no
        # step number of its own.
        self.recovery = recovery


class Burst:
    """ComPrimitives sent at once, one behind the other."""

    def __init__(self, cops):
        self.cops = cops


class Control:
    """A control command of a link; the lane goes on with its answer's value."""

    def __init__(self, link, sub, param=0):
        self.link, self.sub, self.param = link, sub, param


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
        self.events = []          # ("ack", code) / ("result", data, urid, stamp) / ("cancel", value)
        self.stamps = []          # the transmit stamps of its requests (204), simulated microseconds
        self.started = time.monotonic()
        self.ended_at = None
        self.sent = None          # when its request went out (its 201)
        self.ended = None         # "final", "cancel", "refused", "closed", "abandoned" or "stuck"
        self.after = None         # the ended ComPrimitive whose owed answer may hold its request
        self.previous = None      # the ComPrimitive started on its link before it
        # Sent right after one that ended without its multi-frame answer: while
        # the link takes that answer in, it holds the next request, a cycle too.
        self.behind_answer = False
        # The ECUs that left the functional request before it, of the same
        # service, without an answer: one's late answer may come to this one.
        self.late_from = set()
        self.verdict = ""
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
        track.verdict = "VIOLATION %s: %s" % (kind, text)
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
        if track.ended in ("abandoned", "closed"):
            # Its client went, or the link it ran on was closed: only what
            # came before that is judged.
            self.counts[track.ended] += 1
            return self.judge_results(track, whole=False)
        if track.ended == "refused":
            if track.events != [("ack", QUEUE_FULL)]:
                self.violation("wrong", track, "a refused ComPrimitive gets its 30 and nothing else")
                return False
            self.counts["refused"] += 1
            return True
        if not self.judge_results(track, whole=True):
            return False
        if track.ended == "stuck":
            return False
        finals = track.codes().count(FINAL)
        cycles = track.codes().count(CYCLE_DONE)
        if cop.num_send > 1 and cycles > cop.num_send - 1:
            self.violation("count", track, "%d cycles of a ComPrimitive of %d" % (cycles + 1, cop.num_send))
            return False
        # Every cycle ends with its own code and counts as one of the cycles.
        if cop.num_send > 1 and track.ended == "final" and cycles != cop.num_send - 1:
            self.violation("count", track, "%d cycles of a ComPrimitive of %d" % (cycles + 1, cop.num_send))
            return False
        if track.ended == "cancel":
            if finals:
                self.violation("double end", track, "final acknowledgement and then the cancel's answer 0")
                return False
        elif finals != 1:
            self.violation("double end", track, "%d final acknowledgements" % finals)
            return False
        if cop.connects is False and track.ended == "final" and not track.errors():
            self.violation("silent", track, "a set-up nobody could answer ended without its error code")
            return False
        if not self.judge_period(track):
            return False
        self.counts["right"] += 1
        return True

    def judge_results(self, track, whole):
        """Every result one the ECU sends to this request; per cycle: no
        result of a send-only ComPrimitive, no more results than its receive
        cycles (one from each ECU of a functional request), and a cycle that
        ended without result has its error code."""
        cop = track.cop
        wrong = [r for r in track.results() if cop.check is not None and not cop.check(r[1], r[2])]
        if wrong:
            self.violation("wrong", track, "result %s is no answer the ECU sent to this request" % wrong[0][1].hex())
            return False
        for number, (events, end) in enumerate(cycles_of(track)):
            if end is None and not whole:
                continue
            results = [e for e in events if e[0] == "result"]
            errors = [e[1] for e in events if e[0] == "ack" and e[1] not in PROGRESS and e[1] != FINAL]
            where = "cycle %d: " % (number + 1) if cop.num_send > 1 or cop.num_send < 0 else ""
            if cop.num_recv == 0 and cop.cop_type == SENDRECV and results:
                self.violation("count", track, where + "a result of a send-only ComPrimitive")
                return False
            if cop.num_recv > 0 and len(results) > cop.num_recv:
                self.violation("count", track, where + "%d results for %d receive cycles" % (len(results), cop.num_recv))
                return False
            if cop.by_urid:
                urids = collections.Counter(r[2] for r in results)
                if any(n > (2 if urid in track.late_from else 1) for urid, n in urids.items()):
                    self.violation("count", track, where + "two results from one ECU of a functional request")
                    return False
            if end is None or cop.cop_type != SENDRECV or cop.num_recv == 0:
                continue
            if not results and not errors:
                self.violation("silent", track, where + "ended without result and without error code")
                return False
            if 0 < cop.num_recv and len(results) < cop.num_recv and not errors:
                self.violation("silent", track, where + "%d of %d results and no error code" % (len(results), cop.num_recv))
                return False
        return True

    def judge_period(self, track):
        """A repeated ComPrimitive's requests keep its period (on the
        simulator's clock): after a cycle that ended right (its result, or
        send-only) the next request goes out no later than the period and
        PERIOD_TOLERANCE after the one before. A cycle whose answer began
        after its period was over ends later: the next request follows that
        answer after P3min, so it is due P3MIN_S after the answer's first
        frame (the result's stamp), the answer's further frames inside the
        tolerance. A request confirmed late (a repetition of its frame after
        a lost acknowledgement) may come up to `confirmed_late` later; the
        next cycle is then judged from where the late one was due, so that
        the period holds across it. A request confirmed late may make the
        next gap shorter. Behind a multi-frame answer owed to the
        ComPrimitive before, one gap may be longer: the answer under way
        holds the cycle until it is whole."""
        cop = track.cop
        if not cop.timed:
            return True
        period = cop.period / 10000.0
        held = track.behind_answer
        # The clean cycle before: (where its request was due, or went out if
        # that was on time; its answer's stamp or None).
        before = None
        for events, end in cycles_of(track):
            stamp = next(track_stamps(events), None)
            clean = not [e for e in events if e[0] == "ack" and e[1] not in PROGRESS and e[1] != FINAL] \
                and (cop.num_recv == 0 or any(e[0] == "result" for e in events))
            base = stamp
            if before is not None and stamp is not None:
                gap = stamp_gap(before[0], stamp)
                due = period
                if before[1] is not None:
                    due = max(due, stamp_gap(before[0], before[1]) + P3MIN_S)
                late = gap - due - period_tolerance(period)
                if late > cop.confirmed_late and held:
                    held, late = False, 0.0
                if late > cop.confirmed_late:
                    self.violation("timing", track, "%.3f s between two cycles of a period of %.3f s (due after "
                                   "%.3f s, tolerance %.3f s; stamps %d and %d)"
                                   % (gap, period, due, period_tolerance(period), before[0], stamp))
                    return False
                if late > 0:
                    base = (before[0] + int(due * 1e6)) & 0xFFFFFFFF
            before = (base, answer_stamp(events, stamp)) if clean and stamp is not None else None
        return True


def track_stamps(events):
    """The transmit stamp of the cycle whose events are `events`."""
    for e in events:
        if len(e) > 2 and e[0] == "ack" and e[1] == SENT:
            yield e[2]


def answer_stamp(events, request_stamp):
    """The stamp of the last result among a cycle's `events` (its answer's
    first frame, on the simulator's clock), or None: no result, or none
    stamped within BOUND_S after the cycle's request."""
    stamps = [e[3] for e in events if e[0] == "result" and len(e) > 3 and e[3] not in (0, 0xFFFFFFFF)]
    stamps = [t for t in stamps if stamp_gap(request_stamp, t) <= BOUND_S]
    return max(stamps, key=lambda t: stamp_gap(request_stamp, t)) if stamps else None


def period_tolerance(period):
    """How far a cycle's request may be from where its period puts it."""
    return PERIOD_TOLERANCE_S + PERIOD_TOLERANCE_PART * period


def single_frames(ecu, request, limit):
    """Whether every answer `ecu` has for `request` fits one frame."""
    answers = ecu.answers.get(bytes(request))
    return answers is not None and all(len(a) <= limit for a in answers)


def held_behind_answer(previous, now):
    """Whether a request made at `now`, right after `previous` ended, may
    find its link still taking in a multi-frame answer: the one `previous`
    ended without, or the one `previous` was itself sent behind when it got
    no result of its own to show that answer was over (a send-only
    ComPrimitive, or one that failed). The ECU answers in turn, so such an
    answer may begin only after `previous` went out."""
    if previous is None or previous.ended not in ("cancel", "final") or not previous.stamps or previous.results() \
            or previous.ended_at is None or now - previous.ended_at >= 0.05:
        return False
    return previous.cop.window is None or previous.behind_answer


def stamp_gap(a, b):
    """Seconds from transmit stamp a to b (microseconds, 32 bits)."""
    return ((b - a) & 0xFFFFFFFF) / 1e6


def naming(request, n):
    """Expected responses that name the service: the positive answer to the
    request's first n bytes (service + 0x40, then the bytes it echoes) and
    the negative answer to its service. A late answer to another request
    is no answer to this one."""
    positive = [(0xFF, (request[0] + 0x40) & 0xFF)] + [(0xFF, b) for b in request[1:n]]
    return [zv.expected_response(0, 1, positive), zv.expected_response(1, 2, [(0xFF, 0x7F), (0xFF, request[0])])]


def cycles_of(track):
    """Its events cut into cycles: [(events, the code that ended the cycle
    (202 or 0) or None for a cycle cut by a cancel or still running)]."""
    out, current = [], []
    for e in track.events:
        if e[0] == "ack" and e[1] in (CYCLE_DONE, FINAL):
            out.append((current, e[1]))
            current = []
        elif e[0] != "cancel":
            current.append(e)
    if current or not out:
        out.append((current, None))
    return out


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

    def drawn(self, kind, p):
        """Whether the act or fault `kind` comes now (never when the session
        leaves it out); it draws from the seed either way."""
        return self.rng.random() < p and kind not in self.session.left_out

    def own_set(self, changes):
        """The link's combined set with {offset: bytes} changed."""
        data = bytearray(self.session.sets[self.link])
        for offset, value in changes.items():
            data[offset:offset + len(value)] = value
        return bytes(data)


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
    """Ordinary and long reads, long requests, send-only and cyclic
    requests, the fault services, ComPrimitives with their own sets and
    ComParams at their extremes, with cancels at random times."""

    kind = "ISO 15765-2"
    faults = UDS_FAULTS
    p2max = 1.0

    def __init__(self, session, seed, link, ecu):
        self.link = link
        super().__init__(session, seed)
        self.ecu = ecu
        self.late = None    # the late answer's ComPrimitive, while its answer may still come

    def read(self, req, **extra):
        extra.setdefault("window", self.p2max)
        if not single_frames(self.ecu, req, 7):
            extra["window"] = None
        return Cop(self.link, req, check=self.expect(req), expected=naming(req, 3), **extra)

    def expect(self, req):
        return expect_from(self.ecu, req)

    def uds_cop(self):
        rng = self.rng
        roll = rng.random()
        if roll < 0.12:
            kind, code, _, how = rng.choice(self.faults)
            if kind in self.session.left_out:
                req = bytes([0x22, 0xF1, rng.randrange(6)])
                return self.read(req, name="read")
            if how.get("long_request"):
                # A late flow control before every block of an ECU with small
                # blocks: a short request, so that it ends within its bound.
                longest = 3000 if "flow_delay_ms" not in how["faults"] else 120
                req = bytes([0x2E, 0xFA, code]) + pattern(code, rng.randint(100, longest))
                check = self.expect(req[:3])
            else:
                req = bytes([0x22, 0xFA, code])
                check = self.expect(req)
            cancel = rng.uniform(*[x / 1000 for x in how["cancel_ms"]]) if "cancel_ms" in how else None
            return Cop(self.link, req, check=check, fault=kind, cancel_after=cancel, name="fault " + kind,
                       expected=naming(req, 3))
        if roll < 0.30:
            req = bytes([0x22, 0x01, rng.randrange(3)])
            return self.read(req, name="long answer", cancel_after=self.cancel_maybe(0.1))
        if roll < 0.42:
            req = long_request(b"\x2E\xF1", rng.randint(50, 4000), rng.randrange(256))
            return Cop(self.link, req, check=self.expect(b"\x2E\xF1"), name="long request", expected=naming(req, 2),
                       cancel_after=self.cancel_maybe(0.1))
        if roll < 0.48:
            return Cop(self.link, b"\x3E\x80", num_recv=0, name="send-only", window=self.p2max)
        if roll < 0.52 and "cyclic read" not in self.session.left_out:
            n = rng.randint(2, 4)
            req = bytes([0x22, 0xF1, rng.randrange(6)])
            return self.read(req, num_send=n, period=CYCLE_PERIOD, name="cyclic x%d" % n,
                             timed=self.link != ISO_CYCLIC)
        if self.drawn("cyclic send-only", 0.06):
            n = rng.randint(2, 5)
            return Cop(self.link, b"\x3E\x80", num_send=n, num_recv=0, period=CYCLE_PERIOD,
                       timed=self.link != ISO_CYCLIC, name="cyclic send-only x%d" % n, fault="cyclic send-only",
                       window=self.p2max)
        if self.drawn("own ComParam set", 0.06):
            req = bytes([0x22, 0xF1, rng.randrange(6)])
            return self.read(req, name="own set", fault="own ComParam set", window=0.5,
                             params=self.own_set({s.A163_P2MAX: struct.pack(">I", 5000)}),
                             cancel_after=self.cancel_maybe(0.3, 0.0, 0.1))
        if self.drawn("no limit P2max", 0.05):
            # Under "no limit" the request has no time limit, but a cancel
            # frees the link at once; the request after it waits until the
            # ended one's answer is in, at most the link type's built-in
            # bound (here the tester present period, which keeps the session).
            params = self.own_set({s.A163_P2MAX: NO_LIMIT})
            cancel = rng.uniform(0.03, 0.08)
            roll = rng.random()
            if roll < 0.3:
                return Cop(self.link, b"\x3E\x80", num_recv=0, name="send-only, no P2max", params=params,
                           fault="no limit P2max", window=NO_LIMIT_BOUND_S["ISO 15765-2"])
            # Beside the cyclic ComPrimitive only the answer that comes
            # right after the cancel (AFTER_THE_WINDOW).
            code = 0x09 if roll < 0.6 or self.link == ISO_CYCLIC else rng.choice([0x07, 0x0B])
            req = bytes([0x22, 0xFA, code])
            return Cop(self.link, req, check=self.expect(req), expected=naming(req, 3), params=params,
                       name="cancelled, no P2max", fault="no limit P2max", cancel_after=cancel,
                       window=NO_LIMIT_BOUND_S["ISO 15765-2"] + cancel if code == 0x0B else None)
        if self.drawn("response-pending storm", 0.05):
            # The ComPrimitive ends at its completion limit, or by a cancel
            # during the storm; the next request waits no longer than that.
            params = self.own_set({A163_RC78_HANDLING: b"\x01",
                                   A163_RC78_COMPLETION: struct.pack(">I", int(STORM_LIMIT_S * 10000))})
            return Cop(self.link, STORM, check=self.expect(STORM), expected=naming(STORM, 4), params=params,
                       name="response-pending storm", fault="response-pending storm", window=STORM_LIMIT_S,
                       cancel_after=self.cancel_maybe(0.5, 0.2, STORM_LIMIT_S - 0.2))
        req = bytes([0x22, 0xF1, rng.randrange(6)])
        return self.read(req, name="read", cancel_after=self.cancel_maybe(0.08))

    def acts(self):
        """The link's own acts between ComPrimitives: its set written again,
        a burst to the queue's limit."""
        if self.drawn("ComParam sets", 0.04):
            yield Param(self.link, 0, self.session.sets[self.link])
        if self.link != ISO_CYCLIC and self.drawn("queue burst", 0.01):
            # (Beside a repeated ComPrimitive, which holds a place in the queue, fewer fit.)
            reqs = [bytes([0x22, 0xF1, self.rng.randrange(6)]) for _ in range(QUEUE_LENGTH + 1)]
            yield Burst([self.read(req, name="burst %d" % (i + 1), fault="queue burst") for i, req in enumerate(reqs)])

    def uds_step(self):
        """One ComPrimitive; after a late answer a pause that lets the answer
        come while the next request is under way (the ECU finishes it; the
        next request's expected responses, which name its service, keep it
        apart)."""
        yield from self.acts()
        cop = self.uds_cop()
        track = yield cop
        self.late = None
        busy = next((how.get("busy_s") for kind, _, _, how in UDS_FAULTS if kind == cop.fault), None)
        if busy:
            # The ECU finishes its slow answer: until then it answers nothing else.
            yield until(track, busy)
        if cop.fault == "late answer":
            # From the request: the answer comes 1.4 s after it.
            self.late = track
            yield until(track, 1.2 + self.rng.uniform(0.0, 0.4))
        before_next = next((how for kind, _, _, how in UDS_FAULTS if kind == cop.fault and "before_next_s" in how), None)
        if before_next:
            # The next request goes out just after the late answer's first frame.
            self.late = track
            yield until(track, before_next["delay_ms"] / 1000 + self.rng.uniform(*before_next["before_next_s"]))

    def actions(self):
        while True:
            yield from self.uds_step()


class UridLane(UdsLane):
    """ISO 15765-2 link 1: URID entries swapped between ComPrimitives (the
    result carries the entry's URID in force), and the link closed while
    its ComPrimitives run."""

    URIDS = (0x11, 0x21)

    def __init__(self, session, seed, ecu):
        super().__init__(session, seed, ISO_URID, ecu)
        self.urid = self.URIDS[0]

    def expect(self, req):
        inner = expect_from(self.ecu, req)
        urid = self.urid
        return lambda data, u: u == urid and inner(data, u)

    def actions(self):
        self.urid = self.URIDS[0]   # what the session writes when it sets the link up
        while True:
            if self.drawn("URID swap", 0.05):
                old, self.urid = self.urid, self.URIDS[1] if self.urid == self.URIDS[0] else self.URIDS[0]
                yield Control(self.link, REMOVE_URID, old)
                yield Param(self.link, 2, bytes([1]) + s.urid_entry(self.urid, 0x7E1, 0x7E9))
            if self.drawn("link reopened with an answer owed", 0.03):
                # The late answer (1.4 s) is owed on the bus: the link is
                # closed (while its ComPrimitive runs, or after its cancel)
                # and opened again, and the next request's result is its own.
                req = bytes([0x22, 0xFA, 0x07])
                running = self.rng.random() < 0.5
                yield Cop(self.link, req, check=self.expect(req), expected=naming(req, 3), alongside=running,
                          fault="link reopened with an answer owed", name="late answer, its link reopened",
                          cancel_after=None if running else self.rng.uniform(0.05, 0.4))
                if running:
                    yield Wait(self.rng.uniform(0.05, 0.4))
                yield LinkOp(self.link, False)
                yield LinkOp(self.link, True, self.session.link_settings(self.link, self.urid))
                continue
            if self.drawn("link closed while running", 0.015):
                req = bytes([0x22, 0x01, self.rng.randrange(3)])
                yield self.read(req, name="long answer, its link closed", fault="link closed while running",
                                alongside=True, window=None)
                yield Wait(self.rng.uniform(0.0, 0.3))
                yield LinkOp(self.link, False)
                yield LinkOp(self.link, True, self.session.link_settings(self.link, self.urid))
                continue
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
                yield Cop(self.link, req, num_recv=-2, check=expect_from(None, req, self.urid_ecus), by_urid=True,
                          expected=naming(req, 3),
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
                                check=expect_from(self.ecu, req), expected=naming(req, 3), alongside=True,
                                name="endless cyclic")
            for _ in range(self.rng.randint(1, 6)):
                if self.drawn("ComParam sets", 0.1):
                    # While the cyclic ComPrimitive runs.
                    yield Param(self.link, 0, self.session.sets[self.link])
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
    send-only, cyclic, cyclic send-only), cancels, StopComm and again. A
    late answer is not waited out: it crosses the next request, whose
    expected responses name its service."""

    def __init__(self, session, seed, link, ecu, fault_requests, kind):
        self.link, self.kind = link, kind
        super().__init__(session, seed)
        self.ecu = ecu
        self.fault_requests = fault_requests
        self.reads = [r for r in ecu.answers if r[0] == 0x21 and r[1] < 0x10]
        self.p2max = 1.0 if link == TP20 else 2.0

    def start(self, name="StartComm", recovery=False, cancel=None):
        return Cop(self.link, b"", num_send=0, num_recv=0 if self.link == TP20 else 1, cop_type=STARTCOMM,
                   name=name, cancel_after=cancel, recovery=recovery)

    def actions(self):
        while True:
            yield self.start(cancel=self.cancel_maybe(0.05, 0.0, 0.2))
            again = False
            for _ in range(self.rng.randint(4, 25)):
                yield from self.stop_if_unusable(self.link)
                if again or self.session.down.pop(self.link, False):
                    # What an application does after an error or a lost
                    # connection: StartComm (which keeps a connection that is up).
                    started = yield self.start("StartComm again", recovery=True)
                    yield from pause_after_error(started)
                track = yield self.tp_cop()
                again = bool(track.errors())
            yield Cop(self.link, b"", num_send=0, num_recv=0, cop_type=STOPCOMM, name="StopComm")

    def read(self, req, **extra):
        return Cop(self.link, req, check=expect_from(self.ecu, req), expected=naming(req, 2), **extra)

    def tp_cop(self):
        roll = self.rng.random()
        if roll < 0.12:
            kind, code = self.rng.choice(self.fault_requests)
            if kind in self.session.left_out:
                req = self.rng.choice(self.reads)
                return self.read(req, name="read %s" % req.hex())
            req = bytes([0x21, code])
            cancel = self.rng.uniform(0.05, 0.35) if kind == "answer after a cancel" else None
            if kind == "owed answer at the window's end":
                cancel = TP20_OWED_CANCEL_S
            return self.read(req, fault=kind, cancel_after=cancel, name="fault " + kind)
        if roll < 0.18:
            return Cop(self.link, b"\x3E", num_recv=0, name="send-only", window=self.p2max)
        if roll < 0.22 and "cyclic read on a connection" not in self.session.left_out:
            n = self.rng.randint(2, 3)
            req = self.rng.choice(self.reads)
            # Not timed: the ECU's lost acknowledgements repeat a request, which
            # confirms it late.
            return self.read(req, num_send=n, period=CYCLE_PERIOD * 3, name="cyclic x%d" % n)
        if self.drawn("cyclic send-only", 0.05):
            n = self.rng.randint(2, 4)
            return Cop(self.link, b"\x3E", num_send=n, num_recv=0, period=CYCLE_PERIOD * 3, timed=True,
                       name="cyclic send-only x%d" % n, fault="cyclic send-only", window=self.p2max,
                       confirmed_late=TP20_ACK_TIMEOUT_S if self.link == TP20 else 0.0)
        if self.drawn("no limit P2max", 0.05):
            # Cancelled under "no limit": the next request waits for the
            # late answer, within the built-in bound.
            code = self.rng.choice([0xF1, 0xF3])
            params = bytearray(self.session.sets[self.link])
            params[A101_P2MAX:A101_P2MAX + 4] = NO_LIMIT
            cancel = self.rng.uniform(0.05, 0.3)
            return self.read(bytes([0x21, code]), name="no limit, cancelled %02x" % code, fault="no limit P2max",
                             params=bytes(params), cancel_after=cancel, window=NO_LIMIT_BOUND_S[self.kind] + cancel)
        if self.drawn("own ComParam set", 0.05):
            req = self.rng.choice(self.reads)
            params = bytearray(self.session.sets[self.link])
            params[A101_P2MAX:A101_P2MAX + 4] = struct.pack(">I", int(self.p2max * 10000) // 2)
            return self.read(req, name="own set %s" % req.hex(), fault="own ComParam set", params=bytes(params),
                             cancel_after=self.cancel_maybe(0.3, 0.0, 0.2))
        req = self.rng.choice(self.reads)
        return self.read(req, name="read %s" % req.hex(), cancel_after=self.cancel_maybe(0.06, 0.0, 0.4))


class SetupLane(Lane):
    """Set-ups that cannot succeed: TP2.0 and TP1.6 StartComm, with send
    cycles 0 or 1 and receive cycles 0 or 1, to an address nobody answers
    or to an ECU that refuses the connection. Each ends with its error code,
    never with success."""

    kind = "set-up"
    link = TP20_SETUP

    def actions(self):
        while True:
            yield Wait(self.rng.uniform(0.5, 3.0))
            link = self.rng.choice([TP20_SETUP, TP16_SETUP])
            absent = self.rng.random() < 0.5
            kind = "StartComm to an absent ECU" if absent else "StartComm refused"
            num_send, num_recv = self.rng.randint(0, 1), self.rng.randint(0, 1)
            if kind in self.session.left_out:
                continue
            sets = bytearray(self.session.sets[TP20 if link == TP20_SETUP else TP16])
            sets[T72_DEST if link == TP20_SETUP else P89_DEST] = ABSENT if absent else REFUSING
            codes = yield Param(link, 0, bytes(sets))
            if codes:
                continue
            yield Cop(link, b"", num_send=num_send, num_recv=num_recv, cop_type=STARTCOMM, connects=False,
                      fault=kind, name="%s, send %d receive %d" % (kind, num_send, num_recv))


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
                if self.drawn("no limit P2max", 0.05):
                    # Cancelled under "no limit": the next block waits for the
                    # ended one's answer, within the built-in bound.
                    params = bytearray(self.session.sets[self.link])
                    params[K63_P2MAX:K63_P2MAX + 4] = NO_LIMIT
                    track = yield Cop(self.link, req, check=kw_check(self.ecu, req), params=bytes(params),
                                      name="no limit, cancelled block %s" % req.hex(), fault="no limit P2max",
                                      cancel_after=self.rng.uniform(0.0, 0.3))
                    again = bool(track.errors())
                    continue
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
        self.p1max = None  # the KWP2000 round's P1max where it is one of the extremes

    def kwp_request(self, form, extreme=False):
        self.tag = (self.tag + 1) & 0xFFFF
        _, addressed, length_byte = form
        if extreme:
            # At a P1max of its extremes: whole answers, broken frames with a
            # burst behind them, starts of message that bring nothing.
            fault = self.rng.choice(EXTREME_ROUND_FAULTS)
            if fault is not None and "K-line " + fault in self.session.left_out:
                fault = None
            self.peer.gap_ms = 1
            req = bytes([0x21, self.tag >> 8, self.tag & 0xFF, 4])
            return req, self.peer.answer_of(self.tag, 4), fault
        spaced = self.drawn("K-line spaced answer", 0.1)
        if spaced:
            # Answers of 1 to 255 bytes, their bytes up to P1max apart.
            top = 252 if length_byte else 60
            length = self.rng.choice([1, 4, self.rng.randint(1, top), top])
            drawn = self.rng.choice([0, 1, 5, 20, K_P1MAX_MS - 5 if length < 10 else 20])
            self.peer.gap_ms = spaced_gap_ms(drawn, length, addressed)
        else:
            length = self.rng.choice([1, 4, 20, 60])
            self.peer.gap_ms = 1
        fault = None
        if spaced:
            fault = "spaced answer"
        elif self.rng.random() < 0.25:
            fault = self.rng.choice(KLINE_FAULTS)
            if fault == "spaced answer" or "K-line " + fault in self.session.left_out \
                    or (fault in ADDRESSED_ONLY and not addressed):
                fault = None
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
            settings, self.p1max = self.session.kline_settings[KWP_K], None
            if self.drawn("K-line P1max at its extremes", 0.3):
                self.p1max = self.rng.choice(P1MAX_EXTREMES)
                settings = bytearray(settings)
                settings[k.K88_P1MAX:k.K88_P1MAX + 4] = self.p1max.to_bytes(4, "big")
                settings = bytes(settings)
            yield LinkOp(KWP_K, True, settings)

    def start_comm(self, name, recovery=False, **extra):
        key = self.peer.key_bytes
        return Cop(KWP_K, b"\x81", cop_type=STARTCOMM, name=name, recovery=recovery,
                   check=lambda d, u: d == b"\xC1" + key, **extra)

    def absent_start(self):
        """StartComm while the ECU is away: it ends with its error code,
        whatever its receive cycles."""
        yield Cop(KWP_K, b"", num_send=0, num_recv=0, cop_type=STOPCOMM, name="KWP2000 StopComm")
        self.peer.away_until = time.monotonic() + AWAY_S
        num_recv = self.rng.randint(0, 1)
        yield self.start_comm("KWP2000 StartComm, no ECU, receive %d" % num_recv, num_recv=num_recv,
                              connects=False, fault="K-line StartComm to an absent ECU")
        yield Wait(max(0.0, self.peer.away_until - time.monotonic()) + 0.5)

    def kwp2000(self):
        if self.drawn("K-line StartComm to an absent ECU", 0.15):
            yield from self.absent_start()
        # Now and then the ECU leaves the engine's own tester present unanswered.
        self.peer.answer_tester_present = self.rng.random() < 0.7
        form = self.rng.choice(HEADER_FORMS) if self.drawn("K-line header forms", 0.6) else HEADER_FORMS[0]
        self.peer.key_bytes = form[0]
        yield self.start_comm("KWP2000 StartComm %s" % form[0].hex())
        again = False
        for _ in range(self.rng.randint(3, 20)):
            yield from self.stop_if_unusable(KWP_K)
            if again:
                yield self.start_comm("KWP2000 StartComm again", recovery=True)
            req, answer, fault = self.kwp_request(form, extreme=self.p1max is not None)
            send_only = self.rng.random() < 0.06
            if send_only and fault in ("late answer", "ECU away"):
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
            # A frame with a wrong checksum, or cut, is no answer, nor is
            # what comes behind a frame that failed, nor an empty start of
            # message.
            check = (lambda d, u: False) if fault in ("bad checksum", "ECU leaves mid-answer",
                                                      "broken frame and a burst", "empty start of message alone") \
                else (lambda d, u, a=answer: d == a)
            track = yield Cop(KWP_K, req, check=check, fault=fault and "K-line " + fault, expected=naming(req, 3),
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
            elif fault == "ECU away":
                yield Wait(max(0.0, self.peer.away_until - time.monotonic()) + 0.5)
                again = True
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
        if self.drawn("K-line busy line at a KW1281 StartComm", 0.2):
            # Another node keeps the line busy: the StartComm waits for a
            # quiet line within its bound and ends with its error code.
            self.peer.chatter(True)
            yield Wait(0.3)
            yield Cop(KW_K, b"", cop_type=STARTCOMM, connects=False, name="KW1281 StartComm on a busy line",
                      fault="K-line busy line at a KW1281 StartComm")
            self.peer.chatter(False)
            yield Wait(0.5)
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


# Every fault kind and act the session knows, by the name that leaves it out.
ACTS = ["cyclic read", "cyclic read on a connection", "cyclic send-only", "own ComParam set", "no limit P2max", "response-pending storm", "ComParam sets",
        "queue burst", "URID swap", "link closed while running", "link reopened with an answer owed", "handle reuse",
        "client reconnect", "StartComm to an absent ECU",
        "StartComm refused", "K-line StartComm to an absent ECU", "K-line header forms", "K-line spaced answer",
        "K-line P1max at its extremes", "K-line device hand-over delays", "K-line busy line at a KW1281 StartComm"]
KINDS = sorted(set([f[0] for f in UDS_FAULTS] + [f[0] for f in TP20_FAULT_REQUESTS + TP16_FAULT_REQUESTS]
                   + ["K-line " + f for f in KLINE_FAULTS] + ACTS))


def plan(seed, steps=200, kline=True):
    """The first `steps` actions of every lane for `seed`, as text, each
    ComPrimitive answered right: what the seed decides, without a server."""
    class Dry:
        down = {}
        kline_settings = {KWP_K: b"", KW_K: b""}
        left_out = {}
        sets = {link: bytes(256) for link in (ISO_SWITCH, ISO_URID, ISO_CYCLIC, TP20, TP16, KW16)}

        def link_settings(self, link, urid):
            return []
    _, ecus, _ = can_scenario(seed)
    peer = FaultyKLinePeer.__new__(FaultyKLinePeer)
    peer.fault_of = {}
    peer.key_bytes, peer.gap_ms, peer.away_until = HEADER_FORMS[0][0], 1, 0.0
    peer.lock, peer.late_due, peer.late_sent = threading.Lock(), set(), set()
    dry = Dry()
    lanes = [SwitchLane(dry, seed, ecus), UridLane(dry, seed, ecus["gateway"]),
             CyclicLane(dry, seed, ecus["abs"]), RawLane(dry, seed, ecus["body"]),
             KwpTpLane(dry, seed, TP20, ecus["tp20"], TP20_FAULT_REQUESTS, "TP2.0"),
             KwpTpLane(dry, seed, TP16, ecus["tp16"], TP16_FAULT_REQUESTS, "TP1.6"),
             Kw16Lane(dry, seed, ecus["kw16"]), MonitorLane(dry, seed, CAN_MON, "CAN monitor"), SetupLane(dry, seed)]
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
            elif isinstance(action, Burst):
                value = []
                out.append("%s burst of %d" % (lane.kind, len(action.cops)))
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

    def __init__(self, seed, kline=None, pcap_check=False, left_out=None):
        self.seed = seed
        self.kline = (h.SERVER == "j2534") if kline is None else kline
        # Fault kinds and acts left out: {kind: why}.
        self.left_out = dict(left_out or {})
        for kind in self.left_out:
            if kind not in KINDS:
                raise ValueError("no fault kind %r (the kinds: %s)" % (kind, ", ".join(KINDS)))
        self.scenario, self.ecus, self.switches = can_scenario(seed)
        self.oracle = Oracle(seed)
        self.pcap_copy = os.environ.get("ZV_FAULT_SESSION_PCAP")
        # With pcap_check every CAN monitor record must be a frame of the capture.
        self.pcap_check = pcap_check
        self.monitor_frames = collections.Counter()
        self.peer = None
        self.restarts = 0
        self.restarting = False
        self.exits = []         # (exit code, sanitizer report, stderr) of every server that ended
        self.restart_rng = random.Random("%s:client" % seed)
        self.start_server()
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
        self.controls = {}      # (link, sub-command) -> the lane waiting for its answer
        self.kline_settings = {}
        self.last_on_link = {}  # link -> the last ComPrimitive started on it
        self.sets = {}          # link -> its combined ComParam set as the session wrote it
        self.injected = collections.Counter()   # fault kind -> what it did on the bus
        self.timed_out = []     # this server's ComPrimitives ended with a time-out code, judged against its capture
        self.stamp_origin = None  # wall-clock microseconds of this server's simulator clock's 0

    def start_server(self):
        scenario = dict(self.scenario)
        env = {}
        if self.kline:
            self.peer = FaultyKLinePeer()
            scenario["kline_ecus"] = [self.peer.ecu(), kline_scenario(self.ecus)]
            env = self.peer.env()
            lag = random.Random("%s:kline device" % self.seed).choice(HAND_OVER_MS)
            if lag and "K-line device hand-over delays" not in self.left_out:
                scenario["device"] = dict(scenario["device"], kline_hand_over_ms=lag)
                self.switches["K-line device hand-over"] = {"kline_hand_over_ms": lag}
        # The capture tells what the faults did and when the ECUs answered.
        self.s = k.Session(scenario, env=env, trace=False, pcap=True)
        self.stamp_origin = None
        if self.peer is not None:
            self.peer.join()
        self.client = self.s.client

    def close_server(self):
        """Ends this server: its exit code, sanitizer report and stderr go to exits."""
        code = self.s.close()
        if self.pcap_check and os.path.exists(self.s.pcap_path):
            self.check_monitor_records()
        if os.path.exists(self.s.pcap_path):
            self.judge_on_the_bus(capture.read(self.s.pcap_path))
        self.timed_out = []
        self.monitor_frames = collections.Counter()
        if self.pcap_copy and self.s.pcap_path and os.path.exists(self.s.pcap_path):
            import shutil
            shutil.copyfile(self.s.pcap_path, self.pcap_copy)
        if self.peer is not None:
            self.peer.close()
            if self.log is not None:
                # What the K-line carried, for the reading of a K-line violation.
                for event in self.peer.events[-400:]:
                    self.log.write("K-line %s\n" % json.dumps(event, sort_keys=True))
        stderr = self.s.server.stderr
        sanitizer = any(word in stderr for word in ("AddressSanitizer", "LeakSanitizer", "runtime error:",
                                                    "UndefinedBehaviorSanitizer"))
        self.exits.append((code, sanitizer, stderr))
        self.s.remove()

    # ---- set-up -----------------------------------------------------------
    def expect_ok(self, what, codes):
        if codes:
            raise Failure("%s: %r" % (what, codes))

    def set_up(self):
        self.set_up_links()
        self.lanes = [
            SwitchLane(self, self.seed, self.ecus),
            UridLane(self, self.seed, self.ecus["gateway"]),
            CyclicLane(self, self.seed, self.ecus["abs"]),
            RawLane(self, self.seed, self.ecus["body"]),
            KwpTpLane(self, self.seed, TP20, self.ecus["tp20"], TP20_FAULT_REQUESTS, "TP2.0"),
            KwpTpLane(self, self.seed, TP16, self.ecus["tp16"], TP16_FAULT_REQUESTS, "TP1.6"),
            Kw16Lane(self, self.seed, self.ecus["kw16"]),
            MonitorLane(self, self.seed, CAN_MON, "CAN monitor"),
            SetupLane(self, self.seed),
        ]
        if self.kline:
            self.lanes += [KLineLane(self, self.seed, self.peer, self.ecus["kw1281_kline"]),
                           MonitorLane(self, self.seed, K_MON, "K-line monitor")]

    def set_up_links(self):
        """Opens every link and writes the session's ComParams: the
        transmit indication on, so that every request's 204 carries its
        stamp on the simulator's clock."""
        links = [ISO_SWITCH, ISO_URID, ISO_CYCLIC, RAW, TP20, TP16, KW16, CAN_MON, TP20_SETUP, TP16_SETUP]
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
            altl[A163_TRANSMIT_IND] = 1
            self.expect_ok("ISO set of link %d" % link, ss.write_altl(link, altl))
            self.expect_ok("STmin of link %d" % link, ss.set_single(link, s.CP_STMIN, 0))
            self.sets[link] = bytes(ss.read_altl(link))
        self.expect_ok("URID of link 1", ss.set_urids(ISO_URID, [s.urid_entry(UridLane.URIDS[0], 0x7E1, 0x7E9)]))
        self.expect_ok("URID of link 2", ss.set_urids(ISO_CYCLIC, [s.urid_entry(0x12, 0x7E3, 0x7EB)]))
        raw_urid = struct.pack(">IBBIBBI", 0x322, 0, 0, 0x7E2, 0, 0, 0x7EA)
        self.expect_ok("URID of the raw CAN link", ss.set_urids(RAW, [raw_urid]))
        self.expect_ok("TP1.6 ComParams", t.tp16_params(ss, ind=(A101_TRANSMIT_IND, "B", 1)))
        data = ss.read_altl(TP20)[:101 + 72]
        for offset, width, value in ((101 + 13, 4, 50000), (12, 4, 10), (0, 4, 10000), (A101_TRANSMIT_IND, 1, 1)):
            data[offset:offset + width] = value.to_bytes(width, "big")
        self.expect_ok("TP2.0 ComParams", ss.write_altl(TP20, data))
        self.sets[TP20] = bytes(data)
        self.sets[TP16] = bytes(ss.read_altl(TP16)[:101 + 89])
        # The set-up links: the same sets, to an address the lane chooses.
        self.expect_ok("TP2.0 set-up link", ss.write_altl(TP20_SETUP, self.sets[TP20]))
        self.expect_ok("TP1.6 set-up link", ss.write_altl(TP16_SETUP, self.sets[TP16]))
        self.expect_ok("KW1281 URID", ss.set_urids(KW16, [t.kw_urid()]))
        self.expect_ok("KW1281 ComParams", t.kw_params(ss, dest=(t.K63 + 18, "B", 2), ind=(K63_TRANSMIT_IND, "B", 1)))
        self.sets[KW16] = bytes(ss.read_altl(KW16)[:t.K63 + 82])
        self.expect_ok("CAN monitor ComParams", ss.write_altl(CAN_MON, m418(period=500, mask=1)))
        if self.kline:
            self.expect_ok("KWP2000 K-line ComParams",
                           ss.set_altl(KWP_K, {k.A163_P2MAX: (10000).to_bytes(4, "big"),
                                               k.K88_P1MAX: (K_P1MAX_MS * 10).to_bytes(4, "big"),
                                               A163_TRANSMIT_IND: b"\x01"}))
            self.kline_settings[KWP_K] = bytes(ss.read_altl(KWP_K))
            self.kline_settings[KW_K] = bytes(k.w102({k.W_5BAUD_ADDRESS: b"\x17", k.W_P1MAX: (4000).to_bytes(4, "big")}))
            self.expect_ok("KW1281 K-line ComParams", ss.write_altl(KW_K, self.kline_settings[KW_K]))
            self.expect_ok("closing the KW1281 K-line link", [] if ss.close_link(KW_K).code == 0 else ["refused"])

    def restart(self):
        """The client leaves while its ComPrimitives run: the server ends
        (exit code 0, no sanitizer report); a new server on the same vehicle
        and a new client take the session on."""
        self.restarting = True
        for track in list(self.tracks.values()):
            self.end(track, "abandoned")
        self.restarting = False
        self.cancels.clear()
        self.params.clear()
        self.link_ops.clear()
        self.controls.clear()
        self.timers = [x for x in self.timers if x[2][0] != "advance"]
        heapq.heapify(self.timers)
        hcop = self.s.hcop
        self.close_server()
        self.restarts += 1
        self.start_server()
        self.s.hcop = hcop
        self.down.clear()
        self.monitors = {CAN_MON: None, K_MON: None}
        self.last_on_link.clear()
        self.set_up_links()
        for lane in self.lanes:
            if self.kline and isinstance(lane, KLineLane):
                lane.peer = self.peer
            lane.gen = lane.actions()
            self.waiting[lane] = None
        for lane in self.lanes:
            if not lane.stopping:
                self.advance(lane)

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
        elif isinstance(action, Burst):
            tracks = [self.start_cop(lane, cop, "%s.%d" % (step, i + 1)) for i, cop in enumerate(action.cops)]
            self.waiting[lane] = ("burst", tracks)
        elif isinstance(action, Cancel):
            if action.track.ended:
                self.timer(0, ("advance", lane, None))
                self.waiting[lane] = ("wait",)
                return
            self.send_cancel(action.track)
            self.waiting[lane] = ("cancel", action.track)
        elif isinstance(action, Param):
            self.send_params(lane, action.link, [(action.sub_type, action.data)])
        elif isinstance(action, Control):
            self.controls[(action.link, action.sub)] = lane
            self.client.send(zv.control(action.link, action.sub, action.param))
            self.waiting[lane] = ("control", action.link)
        elif isinstance(action, LinkOp):
            self.link_ops[action.link] = (lane, action)
            self.client.send(zv.open_link(action.link) if action.open_it else zv.close_link(action.link))
            self.waiting[lane] = ("link", action.link)
        elif isinstance(action, Wait):
            self.waiting[lane] = ("wait",)
            self.timer(time.monotonic() + action.seconds, ("advance", lane, None))

    def handle(self, lane):
        """An hCop for the lane's next ComPrimitive or ComParam command: now
        and then one of its pool taken again (one no ComPrimitive, ComParam
        command or cancel holds), else a new one. Drawn from a generator of
        its own, so that the lane's actions stay those of the seed."""
        if not hasattr(lane, "handles"):
            lane.handles = []
            lane.handle_rng = random.Random("%s:%s:%s:handles" % (self.seed, lane.kind, lane.link))
        if lane.handle_rng.random() < HANDLE_REUSE and "handle reuse" not in self.left_out:
            busy = set(self.tracks) | set(self.params) | {t.hcop for t in self.cancels.values()}
            free = [hcop for hcop in lane.handles if hcop not in busy]
            if free:
                self.oracle.counts["handles reused"] += 1
                return lane.handle_rng.choice(free)
        hcop = self.s.next_hcop()
        if len(lane.handles) < HANDLE_POOL:
            lane.handles.append(hcop)
        return hcop

    def start_cop(self, lane, cop, step):
        hcop = self.handle(lane)
        track = Track(lane, cop, hcop, step)
        if cop.link in self.monitors and cop.cop_type == STARTCOMM:
            self.monitors[cop.link] = track
        self.tracks[hcop] = track
        expected = cop.expected if cop.expected is not None else [zv.expected_response(0, 1)]
        previous = self.last_on_link.get(cop.link)
        if previous is not None and previous.ended is not None and previous.cop.window is not None \
                and previous.stamps and previous.ended_at is not None and time.monotonic() - previous.ended_at < 0.05:
            # Sent right after the end of one that may still be owed an
            # answer: its request is judged against that one's window.
            track.after = previous
        track.behind_answer = held_behind_answer(previous, time.monotonic())
        track.previous = previous
        if previous is not None and cop.by_urid and previous.cop.by_urid and previous.cop.data == cop.data:
            track.late_from = set(getattr(lane, "urid_ecus", {})) - {r[2] for r in previous.results()}
        self.last_on_link[cop.link] = track
        self.client.send(zv.comprimitive(cop.link, hcop, data=cop.data, num_send=cop.num_send, num_recv=cop.num_recv,
                                         cop_type=cop.cop_type, period=cop.period, expected=expected,
                                         flags=1 if cop.params is not None else 0, params=cop.params or b""))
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
        track.ended_at = time.monotonic()
        if track.cop.link in self.monitors and track.cop.cop_type == STOPCOMM:
            self.monitors[track.cop.link] = None
        self.tracks.pop(track.hcop, None)
        self.ended[track.hcop] = track
        if len(self.ended) > 5000:
            for hcop in list(self.ended)[:2500]:
                del self.ended[hcop]
        right = track.right = self.oracle.judge(track)
        if right and timeout_judged(track):
            self.timed_out.append(track)
        if self.log is not None:
            self.log.write("%.3f %s %s link %d hCop 0x%X %s%s: %s%s\n"
                           % (time.monotonic() - track.started, track.step, track.cop.name, track.cop.link,
                              track.hcop, track.cop.data[:8].hex(), " (%s)" % track.cop.fault if track.cop.fault else "",
                              track.describe(), " " + track.verdict if track.verdict else ""))
        lane = track.lane
        if self.restarting:
            return
        if right and not track.cop.fault and track.cop.cop_type == SENDRECV and track.errors() \
                and track.cancelled_at is None:
            lane.bad_in_a_row += 1
            if lane.bad_in_a_row == UNUSABLE_AFTER:
                self.oracle.violation("stuck", track, "%d ComPrimitives in a row without fault ended with errors: "
                                      "the link is not usable" % UNUSABLE_AFTER)
        elif track.results() or (track.cop.cop_type != SENDRECV and not track.errors()) \
                or (track.cop.cop_type == STARTCOMM and IDENTIFIER_TAKEN & set(track.errors())):
            lane.bad_in_a_row = 0
        if self.waiting.get(lane) is track:
            self.advance(lane, track)
        waiting = self.waiting.get(lane)
        if isinstance(waiting, tuple) and waiting[0] == "burst" and track in waiting[1] \
                and all(t.ended for t in waiting[1]):
            self.judge_burst(waiting[1])
            self.advance(lane, waiting[1])

    def judge_burst(self, tracks):
        """A link's queue holds 30: of 31 sent at once the last is refused
        with 30 alone, the others run."""
        refused = [i for i, t in enumerate(tracks) if t.ended == "refused"]
        if refused != [len(tracks) - 1]:
            self.oracle.violation("count", tracks[-1], "of %d ComPrimitives sent at once %s refused (the link's "
                                  "queue holds %d)" % (len(tracks), ", ".join("#%d" % (i + 1) for i in refused)
                                                       or "none", QUEUE_LENGTH))

    def send_params(self, lane, link, commands):
        """ComParam commands one behind the other; the lane goes on after
        the last one's end, with the error codes of all."""
        codes = []
        for number, (sub_type, data) in enumerate(commands):
            hcop = self.handle(lane)
            self.params[hcop] = (lane, codes, number + 1 == len(commands))
            self.client.send(zv.param_command(link, hcop, sub_type, data))
        self.waiting[lane] = ("param", hcop)

    # ---- messages ---------------------------------------------------------
    def take(self, m):
        if m.kind == zv.LOG:
            return
        if m.kind == zv.CONTROL_ANSWER:
            if m.sub == CANCEL:
                self.cancel_answer(m)
            elif (m.link, m.sub) in self.controls:
                self.advance(self.controls.pop((m.link, m.sub)), m.value)
            return
        if m.kind in (zv.ACK, zv.READBACK) and m.hcop in self.params:
            lane, codes, last = self.params[m.hcop]
            if m.kind == zv.ACK and m.code not in (201, FINAL):
                codes.append(m.code)
            if m.kind == zv.READBACK or m.code == FINAL:
                del self.params[m.hcop]
                if last:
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
                late.events.append(("ack", m.code) if m.kind == zv.ACK else ("result", m.data, m.urid, m.rx_stamp))
                self.oracle.violation("after the end", late, "%r after its end" % m)
            return
        if m.kind == zv.RESULT:
            track.events.append(("result", bytes(m.data), m.urid, m.rx_stamp))
            return
        track.events.append(("ack", m.code) if m.code != SENT else ("ack", m.code, m.value))
        if m.code == STARTED and track.sent is None:
            track.sent = time.monotonic()
        if m.code == SENT:
            track.stamps.append(m.value)
            # The simulator's clock against the wall clock the capture is
            # stamped with: the 204 comes a little after its stamp, never before.
            origin = int(time.time() * 1e6) - m.value
            self.stamp_origin = origin if self.stamp_origin is None else min(self.stamp_origin, origin)
            if len(track.stamps) == 1 and track.after is not None:
                self.judge_window(track)
        if m.code == QUEUE_FULL and STARTED not in track.codes():
            self.end(track, "refused")
        if m.code == FINAL:
            self.end(track, "final")

    def judge_window(self, track):
        """The request after one that ended with an answer still owed goes
        out within that answer's window (on the simulator's clock, from the
        ended request's confirmation), or as soon as it was sent when that
        came later."""
        before = track.after
        track.after = None
        if len(track.cop.data) > 5 or track.cop.link == ISO_CYCLIC:
            return  # its own sending, or the cyclic ComPrimitive beside it, takes time of its own
        if before.cop.fault != "response-pending storm" and any(r[1][:1] == b"\x7F" and r[1][2:3] == b"\x78"
                                                                 for r in before.results()):
            return  # a response pending restarted its window with P2*: not judged here
        if track.behind_answer and before.cop.fault != "response-pending storm":
            return  # held until the answer under way is whole, however long it takes: not judged here
        waited = max(0.0, track.started - (before.sent or before.started))
        window = before.cop.window
        if before.cop.fault == "response-pending storm" and before.behind_answer:
            # The ECU began the storm once that answer was out, within P2max:
            # the completion limit runs from the storm's first response pending.
            window += before.lane.p2max
        allowed = max(window, waited) + WINDOW_TOLERANCE_S
        gap = stamp_gap(before.stamps[-1], track.stamps[0])
        if gap > allowed:
            self.oracle.violation("timing", track, "its request went out %.3f s after the confirmation of the one "
                                  "before (hCop 0x%X, %s), whose owed answer may hold it %.3f s"
                                  % (gap, before.hcop, before.cop.name, allowed))

    def link_done(self, m):
        lane, op = self.link_ops.pop(m.link)
        if m.code != 0:
            self.oracle.counts["link open/close errors"] += 1
        if not op.open_it:
            # What ran on the link has ended with its close: nothing more comes for it.
            for track in [t for t in self.tracks.values() if t.cop.link == m.link]:
                self.end(track, "closed")
            self.cancels.pop(m.link, None)
        if op.open_it and op.settings is not None and m.code == 0:
            # The link's ComParams again (an opened link has the defaults).
            settings = op.settings if isinstance(op.settings, list) else [(0, op.settings)]
            self.send_params(lane, op.link, settings)
            return
        self.advance(lane, m.code)

    def link_settings(self, link, urid):
        """What an ISO 15765-2 link of the session gets after it opened."""
        return [(0, self.sets[link]), (2, bytes([1]) + s.urid_entry(urid, 0x7E1, 0x7E9))]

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
        if self.samples and self.samples[-1][3] != pid:
            self.samples = []   # a new server: its own samples from now on
        self.samples.append((time.monotonic() - started, rss, cpu_seconds(pid), pid))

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
        # The client leaves mid-session now and then, a new one comes.
        next_restart = float("inf")
        if "client reconnect" not in self.left_out:
            next_restart = started + self.restart_rng.uniform(min(20.0, seconds / 2), min(60.0, seconds * 0.7))
        while True:
            now = time.monotonic()
            if not draining and now >= next_restart and now < stop_at - 10:
                self.restart()
                # Later ones only in the first part of a long run: its second
                # half runs on one server, whose memory is measured.
                next_restart = time.monotonic() + self.restart_rng.uniform(60.0, 180.0)
                if next_restart > started + 0.4 * seconds:
                    next_restart = float("inf")
                continue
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
            if draining and not self.tracks and not self.params and not self.cancels and not self.link_ops \
                    and not self.controls:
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
        """Ends the server; the worst exit code of all servers of the
        session, whether any sanitizer reported, and that server's stderr."""
        self.close_server()
        if self.log is not None:
            self.log.close()
            self.log = None
        bad = [e for e in self.exits if e[0] != 0 or e[1]]
        return bad[0] if bad else self.exits[-1]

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

    def judge_on_the_bus(self, frames):
        """What the faults did, counted; and every time-out code judged
        against what the ECU did: an answer whole inside the window makes it
        wrong."""
        flow_control_injections(frames, self.injected)
        bus_injections(frames, self.injected)
        for track in self.timed_out:
            found = answered_in_time(track, frames, self.stamp_origin, track.previous)
            if found is None:
                continue
            self.oracle.counts["right"] -= 1
            track.right = False
            self.oracle.violation("wrong", track, "%d although the ECU's answer %s was whole %.3f s after the "
                                  "request's confirmation" % (TIMEOUT_CODE, found[0][:12].hex(), found[1]))

    def remove(self):
        self.s.remove()

    def left_out_line(self):
        return "kinds left out: " + ("; ".join("%s (%s)" % kv for kv in sorted(self.left_out.items())) or "none")

    # ---- report -------------------------------------------------------------
    def count_line(self):
        o = self.oracle
        faults = ", ".join("%s %d" % kv for kv in sorted(o.faults.items())) or "none"
        errors = ", ".join("%d: %d" % kv for kv in sorted(o.errors.items())) or "none"
        reports = ", ".join("link %d %d: %d" % (kv[0] + (kv[1],)) for kv in sorted(self.link_reports.items())) or "none"
        return ("seed %s: %d ComPrimitives, %d right, %d wrong, %d stuck, %d silent, %d double end, %d after the end, "
                "%d count, %d timing; %d refused by a full queue, %d ended by their link's close, %d left by their "
                "client (%d new clients), %d handles reused; faults by kind: %s; errors by code: %s; link reports: %s"
                % (self.seed, o.counts["ComPrimitives"], o.counts["right"], o.counts["wrong"], o.counts["stuck"],
                   o.counts["silent"], o.counts["double end"], o.counts["after the end"], o.counts["count"],
                   o.counts["timing"], o.counts["refused"], o.counts["closed"], o.counts["abandoned"], self.restarts,
                   o.counts["handles reused"], faults, errors, reports))

    def violation_line(self):
        """Every violation counted by lane and kind (the list keeps only the first)."""
        return "violations by lane: " + (", ".join("%s %s %d" % (lane, kind, n) for (lane, kind), n
                                                   in sorted(self.oracle.by_link_type.items())) or "none")

    def lane_line(self):
        return "ComPrimitives by lane: " + ", ".join("%s %d" % kv for kv in sorted(self.oracle.per_lane.items()))

    def injection_line(self):
        kinds = ["no flow control", "late flow control", "flow control waits", "channel cleared behind the answer",
                 "owed answer at the window's end", "message just before a request"]
        return "injected on the bus: " + ", ".join("%s %d" % (kind, self.injected[kind]) for kind in kinds)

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
        return ("server RSS start/middle/end %d/%d/%d kB (at %.0f/%.0f/%.0f s, the last server of the session), "
                "CPU %.3f cores" % (first[1], mid[1], last[1], first[0], mid[0], last[0], cpu))
