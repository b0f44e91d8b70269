"""Every link type as a new client meets it, on the server of this run
(linkserv_j2534 or linkserv_vector; the K-line types on linkserv_j2534
only): open, StartComm where the layer has one, one request, close, with no
ComParam command at all, or only the URID entry where the layer has no
usable default. Every acknowledgement the client receives is read and
judged, those for the link itself too. Then the tester present of each
layer that has one, expecting an answer, with right and wrong answers; and
ComParam commands that arrive in an order or at a time that must not
matter."""

import struct
import time
import unittest

import isotp_session as s
import kline_session as k
import serverharness as h
import tp16_pcap as cap
import tp16_session as t
import zvclient as zv

STARTCOMM = 1
# Codes a client sees on a run that went right.
PROGRESS = (0, 201, 203, 204)
KW_SETUP_TX, KW_TESTER_TX = 0x2D0, 0x301


def tp20_ecu():
    return {"name": "engine", "protocol": "tp20", "address": 1, "receive_id": "740", "block_size": 15,
            "t1": "8A", "t3": "01", "services": [{"request": "1A 9B", "answers": ["5A 9B 30 33"]}]}


def uds_ecu():
    return s.uds_ecu("engine", 0x7E0, 0x7E8, [
        s.service(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"]),
        s.service(b"\x3E\x00", [b"\x7E\x00"]),
    ], functional_id="7DF", padding="AA")


def raw_urid(urid, req_id, resp_id):
    return struct.pack(">I", urid) + bytes([0, 0]) + struct.pack(">I", req_id) + bytes([0, 0]) \
        + struct.pack(">I", resp_id)


def can(*ecus):
    return {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": list(ecus)}


class Row:
    def __init__(self, name, link, scenario, request, answer, start=None, urid=None, kline=False,
                 check=None, late=(), cop=(4, 1)):
        self.name, self.link, self.scenario = name, link, scenario
        self.request, self.answer = request, answer
        # ComPrimitive type and number of sends of the request.
        self.cop_type, self.num_send = cop
        self.start, self.urid, self.kline, self.check = start, urid, kline, check
        # Codes of an answer later than a built-in wait that is shorter than
        # a loaded test machine may hold the server: the request is repeated
        # (a few times at most) and only these codes are excused.
        self.late = late


def tp20_setup_goes_to_address_1(test, session, messages):
    setup = [d for i, d in session.written_frames() if i == 0x200]
    test.assertTrue(setup, session.written_frames())
    # Destination, set-up opcode, our receive identifier 0x300 marked
    # invalid, the transmit identifier 0x740 and the application type 1.
    test.assertEqual(setup[0][:2], b"\x01\xC0", setup[0].hex())
    test.assertEqual(setup[0][-1], 0x01, setup[0].hex())


def raw_header_byte_for_byte(test, session, messages):
    res = s.results(messages)[-1]
    # URID of the entry, then (after acceptance and time stamps) byte 23 0,
    # byte 24 four protocol bytes: the channel information word, FFFFFFFF as
    # initialised, and bytes 29 and 30 zero.
    test.assertEqual(res.body[0:3], bytes([3]) + struct.pack(">H", 322))
    test.assertEqual(res.body[7:11], struct.pack(">I", 7))
    test.assertEqual(res.body[23:31], bytes.fromhex("0004FFFFFFFF0000"), res.body[:35].hex())
    test.assertEqual(struct.unpack(">I", res.body[31:35])[0], len(res.data))


# (StartComm data, number of sends): the StartComm of each layer as its own suite sends it.
EMPTY_START = (b"", 0)
KW_START = (b"", 1)

ROWS = [
    Row("ISO 15765-2", 0, can(uds_ecu()), b"\x10\x03", b"\x50\x03", start=EMPTY_START),
    Row("TP2.0", 200, can(tp20_ecu()), b"\x1A\x9B", b"\x5A\x9B", start=EMPTY_START,
        check=tp20_setup_goes_to_address_1),
    Row("TP1.6", 260, can(t.tp16_ecu()), b"\x1A\x9B", b"\x5A\x9B", start=EMPTY_START),
    # Raw CAN answers arrive only on the response identifier of an entry:
    # its default entry names none.
    # Its built-in answer time is 50 ms.
    Row("raw CAN", 322, can(uds_ecu()), bytes.fromhex("0210030000000000"), None,
        urid=raw_urid(7, 0x7E0, 0x7E8), check=raw_header_byte_for_byte, late=(307,)),
    # Header generation is off by default: the request is a whole block.
    Row("KW1281 on TP1.6", 387, can(t.kw_ecu()), bytes.fromhex("03000403"), None, start=KW_START,
        urid=t.kw_urid()),
    Row("KWP2000 on K-line", 320, k.scenario(k.kwp_ecu(services=[
        {"request": "1A 9B", "answers": ["5A 9B 30 33"]}])), b"\x1A\x9B", b"\x5A\x9B",
        start=(b"\x81", 1), kline=True),
    Row("KW1281 on K-line", 386, k.scenario(k.kw1281_ecu(identification=[
        "F6 30 33 4B 39 30 36 30 31 38 43 20 20"], services=[{"request": "05", "answers": ["09"]}])),
        b"\x05", b"\x09", start=KW_START, kline=True),
    # A monitor sends nothing: its request is the controller snapshot.
    Row("CAN bus monitor", 382, can(uds_ecu()), b"", None, start=EMPTY_START, cop=(0, 0)),
    Row("K-line bus monitor", 384, k.scenario(), b"", None, start=EMPTY_START, cop=(0, 0), kline=True),
]


class LinkSession:
    """One server run for one link, every message kept."""

    def __init__(self, test, scenario, link, env=None):
        self.t, self.link = test, link
        self.s = s.Session(scenario, pcap=True, env=env)
        self.messages = []
        self.closed = False

    def finish(self):
        if not self.closed:
            self.closed = True
            code = self.s.close()
            self.t.assertEqual(code, 0, self.s.server.stderr)
        self.s.remove()

    def take(self, predicate, timeout=15.0):
        got = self.s.client.recv_until(predicate, timeout=timeout)
        self.messages += got
        return got

    def ack_for(self, hcop):
        return lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0

    def open(self):
        self.s.client.send(zv.open_link(self.link))
        self.t.assertEqual(self.take(lambda m: m.kind == zv.ACK)[-1].code, 0)

    def close_link(self):
        self.s.client.send(zv.close_link(self.link))
        got = self.take(lambda m: m.kind == zv.ACK and m.hcop == zv.HCOP_NONE)
        self.t.assertEqual(got[-1].code, 0, got)

    def param(self, sub_type, data=b""):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.param_command(self.link, hcop, sub_type, data))
        return self.take(lambda m: (m.kind == zv.READBACK and m.hcop == hcop) or self.ack_for(hcop)(m))

    def read_altl(self):
        return bytearray(self.param(4)[-1].data)

    def write_altl(self, data):
        got = self.param(0, bytes(data))
        self.t.assertEqual([m.code for m in got if m.kind == zv.ACK and m.code not in PROGRESS], [], got)

    def set_urid(self, *entries):
        got = self.param(2, bytes([len(entries)]) + b"".join(entries))
        self.t.assertEqual([m.code for m in got if m.kind == zv.ACK and m.code not in PROGRESS], [], got)

    def cop(self, data, cop_type=4, num_send=1, num_recv=1):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(self.link, hcop, data=bytes(data), num_send=num_send,
                                           num_recv=num_recv, cop_type=cop_type,
                                           expected=[zv.expected_response(0, 1)]))
        got = self.take(self.ack_for(hcop), timeout=30.0)
        return [m for m in got if m.kind == zv.RESULT and m.hcop == hcop]

    def start(self, data=b"", num_send=0):
        return self.cop(data, cop_type=STARTCOMM, num_send=num_send, num_recv=num_send)

    def drain(self, seconds):
        """Every message of the next `seconds` (the tester presents' answers
        and reports arrive meanwhile)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = self.s.client.recv(max(0.0, deadline - time.monotonic()))
            if m is not None:
                self.messages.append(m)

    def codes(self):
        return [m.code for m in self.messages if m.kind == zv.ACK and m.code not in PROGRESS]

    def logs(self):
        return [m.text for m in self.messages if m.kind == zv.LOG]

    def frames(self):
        """The capture, complete once the server has ended."""
        self.closed = True
        code = self.s.close()
        self.t.assertEqual(code, 0, self.s.server.stderr)
        return cap.read_frames(self.s.pcap_path)


class DefaultsTest(unittest.TestCase):
    def session(self, scenario, link):
        ls = LinkSession(self, scenario, link)
        self.addCleanup(ls.finish)
        return ls

    def run_row(self, row):
        ls = LinkSession(self, row.scenario, row.link)
        try:
            ls.open()
            if row.urid is not None:
                ls.set_urid(row.urid)
            if row.start is not None:
                data, sends = row.start
                ls.start(data, sends)
            res = ls.cop(row.request, cop_type=row.cop_type, num_send=row.num_send)
            for _ in range(4 if row.late else 0):
                if res:
                    break
                res = ls.cop(row.request)
            self.assertEqual(len(res), 1, ls.messages)
            if row.answer is not None:
                self.assertEqual(res[0].data[:len(row.answer)], row.answer, res[0])
            ls.close_link()
            self.assertEqual([c for c in ls.codes() if c not in row.late], [], ls.messages)
            if row.check is not None:
                row.check(self, ls.s, ls.messages)
        finally:
            ls.finish()

    def test_every_link_type_at_its_defaults(self):
        for row in ROWS:
            if row.kline and h.SERVER != "j2534":
                continue
            with self.subTest(row.name):
                self.run_row(row)

    def test_tp20_at_defaults_waits_for_the_setup_answer_as_its_set_says(self):
        # No ECU answers destination 1: the set-up request goes out once and
        # MNTC (10) times again, each wait TE + TSetup (100 ms).
        ecu = dict(tp20_ecu(), address=5)
        ls = self.session(can(ecu), 200)
        ls.open()
        hcop = ls.s.next_hcop()
        ls.s.client.send(zv.comprimitive(200, hcop, num_send=0, num_recv=0, cop_type=STARTCOMM))
        ls.take(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 201)
        started = time.monotonic()
        got = ls.take(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code not in (201, 203, 204))
        waited = time.monotonic() - started
        self.assertEqual(got[-1].code, 6000, got)
        self.assertGreaterEqual(waited, 1.0)
        setups = [d for i, d in ls.s.written_frames() if i == 0x200]
        self.assertEqual(len(setups), 11, setups)
        self.assertEqual({d[0] for d in setups}, {1})

    def test_kw1281_on_tp16_without_its_entry_says_so_in_the_log(self):
        ls = self.session(can(t.kw_ecu()), t.KW_LINK)
        ls.s.control(0x85, param=1)
        ls.open()
        ls.s.client.send(zv.comprimitive(t.KW_LINK, ls.s.next_hcop(), num_send=1, num_recv=1,
                                         cop_type=STARTCOMM, expected=[zv.expected_response(0, 1)]))
        ls.take(lambda m: m.kind == zv.LOG and "without URID entry" in m.text)
        lines = [x for x in ls.logs() if "without URID entry" in x]
        self.assertEqual(lines, ["%d TP16KW set-up without URID entry: CAN-ID 0, no comfort diagnosis"
                                 % t.KW_LINK])


# ---- tester present ------------------------------------------------------------

# Offsets of the tester-present fields in the application sets: period,
# handling, answer wanted, message and its length, expected answer and its
# length, repetition limit. ISO 15765-2 (A163) and TP1.6 (A101) share the
# first ones.
A163 = {"time": 52, "handling": 56, "reqrsp": 57, "message": 58, "length": 70, "pos": 73,
        "pos_length": 85, "repeat": 109}
A101 = dict(A163, repeat=48)
K63 = {"time": 45, "handling": 28, "reqrsp": 44, "message": 29, "length": 41, "pos": 15,
       "pos_length": 27, "repeat": 9}
# KW1281 on K-line: the layer runs its tester present itself.
W102 = {"time": 38, "handling": 23, "reqrsp": 37, "message": 24, "length": 36, "pos": 10,
        "pos_length": 22}
A163_NEG, A163_NEG_LENGTH = 86, 98
K_GENERATE_HEADER = 52
K_COLLECT_ON_IDLE = 50


def put(data, offset, value):
    data[offset:offset + len(value)] = value


def tester_present(fields, message, extra=None):
    """A configure function: a tester present every 100 ms with `message`,
    expecting the given answer, with the given repetition limit."""
    def configure(data, expected, repeat):
        put(data, fields["time"], struct.pack(">I", 1000))
        data[fields["handling"]], data[fields["reqrsp"]] = 1, 1
        put(data, fields["message"], message.ljust(12, b"\0"))
        data[fields["length"]] = len(message)
        put(data, fields["pos"], expected)
        data[fields["pos_length"]] = len(expected)
        if "repeat" in fields:
            put(data, fields["repeat"], struct.pack(">I", repeat))
        if extra is not None:
            extra(data)
    return configure


def slow_line(data):
    # The ECU's bytes may come 400 ms apart on a loaded machine.
    put(data, k.W_P1MAX, struct.pack(">I", 4000))


def iso_negative_answer(data):
    # Without a negative answer of its own every answer would count as one.
    put(data, A163_NEG, b"\x7F\x3E".ljust(12, b"\0"))
    data[A163_NEG_LENGTH] = 2


class Layer:
    def __init__(self, name, link, scenario, configure, good, start, sets, urid=None, request=None,
                 kline=False):
        self.name, self.link, self.scenario, self.configure = name, link, scenario, configure
        self.good, self.start, self.urid, self.request = good, start, urid, request
        # Bytes of the combined set that the ComParam command takes, or the
        # set itself for a link that reads none back.
        self.sets = sets
        self.kline = kline


LAYERS = [
    Layer("ISO 15765-2", 0, can(uds_ecu()), tester_present(A163, b"\x3E\x00", iso_negative_answer),
          b"\x7E\x00", EMPTY_START, 163 + 49, request=b"\x10\x03"),
    Layer("TP1.6", 260, can(t.tp16_ecu()), tester_present(A101, b"\x3E"), b"\x7E", EMPTY_START, 101 + 89,
          request=b"\x1A\x9B"),
    # An ACK block; the ECU's ACK block is the answer.
    Layer("KW1281 on TP1.6", 387, can(t.kw_ecu()), tester_present(K63, bytes.fromhex("03000903")), b"\x09",
          KW_START, 63 + 82, urid=t.kw_urid(), request=bytes.fromhex("03000403")),
    Layer("KWP2000 on K-line", 320, k.scenario(k.kwp_ecu(services=[
        {"request": "3E 00", "answers": ["7E 00"]}, {"request": "1A 9B", "answers": ["5A 9B"]}])),
        tester_present(A163, b"\x3E\x00", iso_negative_answer), b"\x7E\x00", (b"\x81", 1), 163 + 88,
        request=b"\x1A\x9B", kline=True),
    Layer("KW1281 on K-line", 386, k.scenario(k.kw1281_ecu(identification=[
        "F6 30 33 4B 39 30 36 30 31 38 43 20 20"], services=[
            {"request": "05", "answers": ["09"]}, {"request": "01", "answers": ["FE 30 31"]}])),
        tester_present(W102, b"\x09", slow_line), b"\x09", KW_START, k.w102(), request=b"\x05", kline=True),
]


def layers():
    """The layers this run's server has."""
    return [x for x in LAYERS if not x.kline or h.SERVER == "j2534"]


class TesterPresentTest(unittest.TestCase):
    def run_layer(self, layer, expected, repeat=0, seconds=1.0, collect_on_idle=False):
        ls = LinkSession(self, layer.scenario, layer.link)
        self.addCleanup(ls.finish)
        ls.open()
        if layer.urid is not None:
            ls.set_urid(layer.urid)
        data = ls.read_altl()[:layer.sets] if isinstance(layer.sets, int) else bytearray(layer.sets)
        layer.configure(data, expected, repeat)
        if collect_on_idle:
            data[K_COLLECT_ON_IDLE] = 1
        ls.write_altl(data)
        ls.start(*layer.start)
        if collect_on_idle:
            # After this request's answer the layer collects the ECU's blocks.
            self.assertEqual(len(ls.cop(layer.request)), 1, ls.messages)
        ls.drain(seconds)
        return ls

    def test_right_answers_give_no_report(self):
        for layer in layers():
            with self.subTest(layer.name):
                ls = self.run_layer(layer, layer.good, repeat=2)
                self.assertEqual(ls.codes(), [], ls.messages)
                # The link still works after its tester presents.
                self.assertEqual(len(ls.cop(layer.request)), 1, ls.messages)
                self.assertEqual(ls.codes(), [], ls.messages)
                self.doCleanups()

    def test_wrong_answers_give_372(self):
        # Content: an answer the set does not name; length: an answer
        # shorter than the one the set names.
        cases = [
            (LAYERS[0], b"\x7E\x01"), (LAYERS[0], b"\x7E\x00\x00"),
            (LAYERS[1], b"\x7F"), (LAYERS[1], b"\x7E\x00"),
            (LAYERS[2], b"\x0A"), (LAYERS[2], b"\x09\x03"),
            (LAYERS[3], b"\x7E\x01"), (LAYERS[3], b"\x7E\x00\x00"),
        ]
        for layer, expected in cases:
            if layer not in layers():
                continue
            with self.subTest(layer=layer.name, expected=expected.hex()):
                ls = self.run_layer(layer, expected)
                reports = [m for m in ls.messages if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK]
                self.assertTrue(reports, ls.messages)
                self.assertEqual({m.code for m in reports}, {372}, ls.messages)
                self.doCleanups()

    def test_kw1281_on_tp16_collecting_on_idle_judges_each_answer_on_its_own(self):
        # While the layer collects blocks on idle, the request's result is
        # still in its buffer: a tester present's answer is judged on its own.
        for expected, reports in ((b"\x09", set()), (b"\x0A", {372})):
            with self.subTest(expected=expected.hex()):
                ls = self.run_layer(LAYERS[2], expected, collect_on_idle=True)
                done = max(i for i, m in enumerate(ls.messages) if m.kind == zv.ACK and m.code == 0)
                idle = [m for m in ls.messages[done:] if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK]
                self.assertEqual({m.code for m in idle}, reports, ls.messages)
                self.assertEqual({c for c in ls.codes()}, reports, ls.messages)
                if reports:
                    self.assertTrue(idle, ls.messages)
                self.doCleanups()

    def test_kw1281_on_tp16_repetition_limit_sends_no_extra_tester_presents(self):
        ls = self.run_layer(LAYERS[2], b"\x09", repeat=2, seconds=1.2)
        self.assertEqual(ls.codes(), [], ls.messages)
        acks = [(at, d) for at, ident, d in ls.frames()
                if ident == KW_TESTER_TX and len(d) == 5 and d[0] & 0xF0 == 0x10 and d[3:] == b"\x09\x03"]
        # At most one tester present per 100 ms period of the bus's own time
        # (a slow machine sends fewer, never more), besides the few ACK
        # blocks of the StartComm; every answer judged wrong would add two
        # repetitions per period.
        self.assertGreaterEqual(len(acks), 4, acks)
        span = acks[-1][0] - acks[0][0]
        self.assertLessEqual(len(acks), span / 0.1 + 1 + 4, acks)


# ---- ComParam commands ---------------------------------------------------------------

def p2max(data):
    put(data, 0, struct.pack(">I", 20000))  # P2max 2 s
    return b"\x1A\x9B"


def header_generation(data):
    """KW1281 on TP1.6: header generation on; the request that only works with it."""
    data[K_GENERATE_HEADER] = 1
    put(data, 1, struct.pack(">I", 20000))
    return b"\x04"  # a title alone: only header generation makes a block of it


class ComParamOrderTest(unittest.TestCase):
    def test_kw1281_on_tp16_uses_its_set_whatever_came_between(self):
        # Between the set and the StartComm: the URID entry (which closes and
        # reopens the layer's identifiers), or a close and open of the link
        # (which keeps the application set). The layer must work with what
        # the read-back shows.
        def entry(ls):
            ls.set_urid(t.kw_urid())

        def reopen(ls):
            ls.close_link()
            ls.open()
            ls.set_urid(t.kw_urid())

        for name, between, kept in (("URID entry", entry, 63 + 82), ("reopened link", reopen, 63)):
            with self.subTest(name):
                ls = LinkSession(self, can(t.kw_ecu()), t.KW_LINK)
                self.addCleanup(ls.finish)
                ls.open()
                written = ls.read_altl()[:63 + 82]
                request = header_generation(written)
                ls.write_altl(written)
                between(ls)
                self.assertEqual(ls.read_altl()[:kept], written[:kept])
                ls.start(*KW_START)
                res = ls.cop(request)
                self.assertEqual([r.data for r in res], [bytes.fromhex("0507F5000003")], ls.messages)
                self.assertEqual(ls.codes(), [], ls.messages)
                self.doCleanups()

    def test_iso15765_channels_of_a_urid_table_work_with_the_links_set(self):
        # Each entry of the table gets a channel of its own, the later ones
        # made after the set: every channel's flow control carries the set's
        # filler byte 55, none the built-in AA.
        vin = b"\x62\xF1\x90" + b"ZVSIM000000000001"
        ecus = [s.uds_ecu(name, req, resp, [s.service(b"\x22\xF1\x90", [vin])], functional_id="7DF")
                for name, req, resp in (("engine", 0x7E0, 0x7E8), ("gearbox", 0x7E1, 0x7E9))]
        ls = LinkSession(self, can(*ecus), 0)
        self.addCleanup(ls.finish)
        ls.open()
        data = ls.read_altl()[:163 + 49]
        data[163] = 2                  # functional requests: both ECUs answer
        data[163 + 38], data[163 + 39] = 1, 0x55
        ls.write_altl(data)
        ls.set_urid(s.urid_entry(1, 0x7E0, 0x7E8), s.urid_entry(2, 0x7E1, 0x7E9))
        res = ls.cop(b"\x22\xF1\x90", num_recv=-2)
        self.assertEqual(sorted(r.urid for r in res), [1, 2], ls.messages)
        self.assertEqual(ls.codes(), [], ls.messages)
        flow = [(i, d) for _, i, d in ls.frames() if i in (0x7E0, 0x7E1) and d[0] & 0xF0 == 0x30]
        self.assertEqual(sorted(i for i, _ in flow), [0x7E0, 0x7E1], flow)
        for _, d in flow:
            self.assertEqual(d[3:], b"\x55" * 5, d.hex())

    def test_a_set_while_connected_changes_the_layers_copy_and_nothing_else(self):
        # (name, link, scenario, StartComm, URID entry, set length, set-up identifier,
        # request before, change giving the request after)
        cases = [
            ("TP2.0", 200, can(tp20_ecu()), EMPTY_START, None, 101 + 72, 0x200, b"\x1A\x9B", p2max),
            ("TP1.6", 260, can(t.tp16_ecu()), EMPTY_START, None, 101 + 89, KW_SETUP_TX, b"\x1A\x9B", p2max),
            ("KW1281 on TP1.6", 387, can(t.kw_ecu()), KW_START, t.kw_urid(), 63 + 82, KW_SETUP_TX,
             bytes.fromhex("03000403"), header_generation),
        ]
        for name, link, scenario, start, urid, length, setup_id, before, change in cases:
            with self.subTest(name):
                ls = LinkSession(self, scenario, link)
                self.addCleanup(ls.finish)
                ls.open()
                if urid is not None:
                    ls.set_urid(urid)
                ls.start(*start)
                self.assertEqual(len(ls.cop(before)), 1, ls.messages)
                data = ls.read_altl()[:length]
                after = change(data)
                ls.write_altl(data)
                self.assertEqual(ls.read_altl()[:length], data)
                self.assertEqual(len(ls.cop(after)), 1, ls.messages)
                self.assertEqual(ls.codes(), [], ls.messages)
                # The connection stayed: one set-up on the bus.
                setups = [d for _, i, d in ls.frames() if i == setup_id]
                self.assertEqual(len(setups), 1, setups)
                self.doCleanups()


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
