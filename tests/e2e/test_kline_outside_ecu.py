"""KWP2000 on K-line with a K-line ECU outside the simulator (its external
K-line endpoint), judged by what reaches the client on TCP: the K-line bus
monitor's records against what the peer saw on the line, a response-pending
answer under the built-in handling, back-to-back requests after an answer
that pauses inside its frame, whole answers holding a frame to the tester
after whatever broke the line before them, the same over every header form
(what comes back is the ECU's whole frame or the error code, never a frame
from inside another), the monitor's stamps beside KW1281 against the ECU
bytes the peer saw, a start of message that brings no byte, and echoes that
the device does not mark."""

import struct
import time
import unittest

import kline_peer as p
import kline_session as k
import serverharness as h
import zvclient as zv

MONITOR = 384
KLINE_LINK = 320
# Record types of the K-line base.
RECEIVED, SENT, BAUD, ADDRESS, BIT_ONE, BIT_ZERO, SYNC = 1, 2, 0x40, 0x200, 0x400, 0x800, 0x1000
P4_US = 5000  # the built-in P4min (5 ms)
P2MAX_1S = (10000).to_bytes(4, "big")  # a loaded machine may hold the peer's answer
VIN = b"WZV0000000000001"


def m418(flush_size=512, period=0):
    return struct.pack(">IIB", flush_size, period, 0).ljust(418, b"\0")


def record(kind, stamp, value):
    wide = kind in (BAUD, 0x100)
    return (bytes([2]) + kind.to_bytes(2, "big") + (stamp & 0xFFFFFFFF).to_bytes(4, "big")
            + (value.to_bytes(4, "big") if wide else bytes([value & 0xFF])))


def decode(data):
    """(type, time stamp, value) of each K-line record."""
    out, at = [], 0
    while at < len(data):
        assert data[at] == 2, data[at:].hex()
        kind, stamp = struct.unpack(">HI", data[at + 1:at + 7])
        size = 11 if kind in (BAUD, 0x100) else 8
        value = int.from_bytes(data[at + 7:at + size], "big")
        out.append((kind, stamp, value))
        at += size
    return out


def five_baud_records(address, keys, mode=0):
    recs = [record(ADDRESS, 0, address)]
    recs += [record(BIT_ONE if (address >> bit) & 1 else BIT_ZERO, 0, 0) for bit in range(8)]
    recs += [record(BIT_ONE, 0, 0), record(BIT_ONE, 0, 0), record(SYNC, 0, 0),
             record(RECEIVED, 0, keys[0]), record(RECEIVED, 0, keys[1])]
    if mode in (0, 1):
        recs.append(record(SENT, 0, ~keys[1] & 0xFF))
    if mode in (0, 2):
        recs.append(record(RECEIVED, 0, ~address & 0xFF))
    return recs


def expected_records(events, keys):
    """The records the K-line base makes of what the peer saw, in line order:
    each echoed tester byte stamped back from the end of the write by one
    byte time plus P4, each ECU byte between its message's start indication
    and its end."""
    out, baud = [], 10400
    for e in sorted(events, key=lambda e: e["t_us"]):
        t = e["t_us"] & 0xFFFFFFFF
        if e["event"] == "baud":
            baud = e["rate"]
            out.append(record(BAUD, 0, baud))
        elif e["event"] == "five_baud":
            out += five_baud_records(int(e["address"], 16), keys)
        elif e["event"] == "tester":
            data = bytes.fromhex(e["data"])
            step = (1000000 // baud) * 10 + P4_US
            out += [record(SENT, t - (len(data) - 1 - i) * step, b) for i, b in enumerate(data)]
        elif e["event"] == "ecu":
            data = bytes.fromhex(e["data"])
            first = e.get("first_us", 0) & 0xFFFFFFFF
            step = ((t - first) & 0xFFFFFFFF) // (len(data) - 1) if len(data) > 1 else 0
            out += [record(RECEIVED, first + i * step, b) for i, b in enumerate(data)]
    return b"".join(out)


class OutsideEcuTest(unittest.TestCase):
    ANSWERS = {}
    DEVICE = None  # the simulated device's switches

    def setUp(self):
        self.peer = p.Peer(self.ANSWERS)
        self.addCleanup(self.peer.close)
        self.s = p.session(self.peer, self.DEVICE)
        self.addCleanup(self.s.remove)
        self.ended = False
        self.monitor = self.s.keep_results(MONITOR)

    def tearDown(self):
        self.end_server()

    def end_server(self):
        """Ends the server (the simulator has then reported everything) and
        the peer, which reads what is left."""
        if not self.ended:
            self.ended = True
            code = self.s.close()
            self.peer.close()
            self.assertEqual(code, 0, self.s.server.stderr)

    def start_kline(self, init=None):
        self.assertEqual(self.s.open_link(KLINE_LINK).code, 0)
        changes = {k.A163_P2MAX: P2MAX_1S}
        changes.update(init or {})
        self.assertEqual(self.s.set_altl(KLINE_LINK, changes), [])
        got = self.s.cop(KLINE_LINK, b"\x81", cop_type=k.STARTCOMM)
        self.assertEqual(k.error_codes(got), [], got)
        return got

    def request(self, data, **kw):
        got = self.s.cop(KLINE_LINK, data, **kw)
        return k.error_codes(got), [m.data for m in k.results(got)]

    def monitor_cop(self, cop_type):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(MONITOR, hcop, num_send=0, num_recv=0, cop_type=cop_type))
        got = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                       keep=lambda m: m.kind == zv.ACK and m.link == MONITOR)
        self.assertEqual([m.code for m in got if m.code not in (0, 201)], [], got)


class MonitorRecordsTest(OutsideEcuTest):
    ANSWERS = {p.request(b"\x1A\x90"): [p.send(p.answer(b"\x5A\x90" + VIN))],
               p.request(b"\x21\x01"): [p.send(p.answer(b"\x61\x01\x11\x22\x33"))]}

    def run_session(self, settings=None, init=None, requests=3):
        self.assertEqual(self.s.open_link(MONITOR).code, 0)
        if settings is not None:
            self.assertEqual(self.s.write_altl(MONITOR, settings), [])
        self.monitor_cop(k.STARTCOMM)
        self.start_kline(init)
        for i in range(requests):
            codes, data = self.request(b"\x1A\x90" if i % 2 == 0 else b"\x21\x01")
            self.assertEqual(codes, [])
            self.assertEqual(len(data), 1)
        before_stop = len(self.monitor)
        self.monitor_cop(k.STOPCOMM)
        self.end_server()
        return before_stop

    def check_records(self, keys=b"\xEF\x8F"):
        self.assertTrue(self.monitor)
        for batch in self.monitor:
            self.assertEqual(batch.urid, 0xFFFFFFFE)
            # Each batch carries the time of its first record.
            self.assertEqual(batch.rx_stamp, decode(batch.data)[0][1])
        got = b"".join(b.data for b in self.monitor)
        want = expected_records(self.peer.seen(), keys)
        self.assertEqual(decode(got), decode(want))
        self.assertEqual(got, want)

    def test_records_at_the_reset_values_leave_by_size_and_at_stop(self):
        before_stop = self.run_session(requests=4)
        self.check_records()
        # No set: flush size 512, no period. Everything before the stop left
        # because 512 bytes had come together; the rest came with the stop.
        self.assertGreaterEqual(before_stop, 1)
        self.assertEqual(len(self.monitor), before_stop + 1)
        for batch in self.monitor[:before_stop]:
            self.assertGreaterEqual(len(batch.data), 512)
        # The first record is the baud rate of the line's opening.
        self.assertEqual(decode(self.monitor[0].data)[0], (BAUD, 0, 10400))

    def test_records_leave_by_the_flush_period_of_a_set(self):
        self.assertEqual(self.s.open_link(MONITOR).code, 0)
        # No size limit: records leave only by the period (200 ms) and at stop.
        self.assertEqual(self.s.write_altl(MONITOR, m418(flush_size=0, period=2000)), [])
        self.monitor_cop(k.STARTCOMM)
        self.start_kline()
        codes, data = self.request(b"\x21\x01")
        self.assertEqual((codes, data), ([], [bytes.fromhex("6101112233")]))
        self.s.client.recv_until(lambda m: m.kind == zv.RESULT and m.link == MONITOR, timeout=10)
        self.monitor_cop(k.STOPCOMM)
        self.end_server()
        self.check_records()

    def test_five_baud_initialisation_is_recorded(self):
        self.run_session(init={k.K88_INIT: b"\x01", k.K88_5BAUD_ADDRESS_PHYS: b"\x01"}, requests=1)
        self.check_records()
        kinds = [r[0] for r in decode(b"".join(b.data for b in self.monitor))]
        self.assertIn(SYNC, kinds)
        self.assertEqual(kinds.count(ADDRESS), 1)


class MonitorRecordsUnmarkedTest(MonitorRecordsTest):
    """On a device that does not mark its echoes the data link tells them
    apart: the monitor records the tester's bytes as sent, at their time on
    the line, as on a device that marks them."""
    DEVICE = {"kline_echo_unmarked": True}


class ResponsePendingTest(OutsideEcuTest):
    # 7F 21 78, and the real answer 95 ms after it.
    ANSWERS = {p.request(b"\x21\x01"): [p.send(p.answer(b"\x7F\x21\x78")),
                                        p.send(p.answer(b"\x61\x01\x11\x22\x33"), after_ms=95)],
               p.request(b"\x21\x02"): [p.send(p.answer(b"\x61\x02\xAA"))]}
    A163_RC78_HANDLING = 46

    def test_pending_is_no_answer_whatever_the_expected_response_accepts(self):
        for handling in (2, 1):
            with self.subTest(handling=handling):
                if handling != 2:
                    self.assertEqual(self.s.set_altl(KLINE_LINK, {self.A163_RC78_HANDLING: bytes([handling])}), [])
                else:
                    self.start_kline()
                for _ in range(2):
                    # The expected response of type 0 without pairs accepts anything.
                    self.assertEqual(self.request(b"\x21\x01"), ([], [bytes.fromhex("6101112233")]))
                    self.assertEqual(self.request(b"\x21\x02"), ([], [bytes.fromhex("6102AA")]))


class PausedAnswerTest(OutsideEcuTest):
    REQUESTS = [(b"\x1A\x90", b"\x5A\x90" + VIN), (b"\x21\x01", bytes.fromhex("6101112233")),
                (b"\x21\x02", bytes.fromhex("6102AA"))]
    ANSWERS = {p.request(q): [p.send(p.answer(a))] for q, a in REQUESTS}
    PAUSED = p.answer(b"\x61\x03\x44\x55\x66")

    def run_pause(self, split, pause_ms, codes, data):
        # The answer stops after `split` bytes for pause_ms.
        self.peer.answers[p.request(b"\x21\x03")] = [p.send(self.PAUSED[:split]),
                                                      p.send(self.PAUSED[split:], after_ms=pause_ms)]
        self.start_kline()
        self.assertEqual(self.request(b"\x21\x03"), (codes, data))
        # Each request goes out as soon as the one before has ended, and is
        # sent once and answered with its own answer.
        for q, a in self.REQUESTS * 2:
            before = len(self.s.line_writes())
            self.assertEqual(self.request(q), ([], [a]), q.hex())
            self.assertEqual(self.s.line_writes()[before:], [p.request(q)])

    def test_a_pause_within_p1max_keeps_the_frame_whole(self):
        self.run_pause(4, 10, [], [bytes.fromhex("6103445566")])

    # Beyond P1max the answer is broken, and only its own request fails.
    # The rest after the pause begins like a frame of 53 bytes (F1) or of 5
    # (03), and it meets the next request on the line. A format byte alone
    # never showed the tester's address (a stray byte looks the same): the
    # request waits on for its answer, and the rest is none.
    def test_a_pause_after_the_format_byte(self):
        self.run_pause(1, 100, [4201], [])

    # The rest comes 30 ms later, while 21 03 still waits: a rest that came
    # only once it had ended would run straight into the next answer on the
    # line, one frame of the two.
    def test_a_pause_after_the_header(self):
        self.run_pause(3, 30, [4402], [])


KW1281_LINK = 386
KW1281_IDENT = ["F6 30 33 38 39 30 36 30 31 38 43 20", "F6 31 2E 38 4C 20 52 34"]
KW1281_SERVICES = [{"request": "29 01", "answers": ["E7 01 C8 2E 05 FA 9C 0A 20 00 25 00 00"]}]


class Kw1281MonitorTest(OutsideEcuTest):
    """The K-line monitor beside KW1281, whose ECU bytes each come as a
    message of one byte: the peer on the endpoint sees the ECU's bytes with
    the time they were on the line, and the records carry the same."""

    def setUp(self):
        self.peer = p.Peer({})
        self.addCleanup(self.peer.close)
        ecu = k.kw1281_ecu(identification=KW1281_IDENT, services=KW1281_SERVICES)
        scenario = k.scenario(ecu)
        if self.DEVICE is not None:
            scenario["device"] = self.DEVICE
        self.s = k.Session(scenario, env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.ended = False
        self.monitor = self.s.keep_results(MONITOR)

    def test_each_ecu_byte_is_stamped_with_its_own_time_in_line_order(self):
        self.assertEqual(self.s.open_link(MONITOR).code, 0)
        self.monitor_cop(k.STARTCOMM)
        self.assertEqual(self.s.open_link(KW1281_LINK).code, 0)
        # The ECU's bytes may come up to 400 ms apart on a loaded machine.
        self.assertEqual(self.s.write_altl(KW1281_LINK, k.w102({k.W_P1MAX: (4000).to_bytes(4, "big")})), [])
        for data, cop_type in ((b"", k.STARTCOMM), (b"\x29\x01", k.SENDRECV)):
            got = self.s.cop(KW1281_LINK, data, cop_type=cop_type, timeout=20)
            self.assertEqual(k.error_codes(got), [], got)
            self.assertEqual(len(k.results(got)), 1, got)
        self.monitor_cop(k.STOPCOMM)
        self.end_server()
        records = decode(b"".join(b.data for b in self.monitor))
        # The five-baud initialisation ends with the key bytes (and the
        # inverted bytes of the mode), all stamped 0; the line follows.
        at = [r[0] for r in records].index(SYNC) + 3
        while at < len(records) and records[at][1] == 0 and records[at][2] in (0x75, 0xFE):
            at += 1
        line = [r for r in records[at:] if r[0] in (RECEIVED, SENT)]
        ecu = [(e["t_us"] & 0xFFFFFFFF, int(e["data"], 16)) for e in self.peer.seen() if e["event"] == "ecu"]
        self.assertGreater(len(ecu), 40)
        self.assertEqual([(t, v) for kind, t, v in line if kind == RECEIVED], ecu)
        stamps = [t for _, t, _ in line]
        self.assertEqual(stamps, sorted(stamps))


class Kw1281MonitorUnmarkedTest(Kw1281MonitorTest):
    """The same on a device that does not mark its echoes: the tester's
    bytes, which the layer tells apart, are recorded as sent."""
    DEVICE = {"kline_echo_unmarked": True}


# An answer whose data holds a whole frame to the tester: 82 F1 10 61 02 E6.
INNER = p.answer(b"\x61\x02\xAA" + p.answer(b"\x61\x02") + b"\xBB\xCC")
FIRST = p.answer(b"\x61\x01\x11\x22\x33")
STRAY = b"\xCC"  # begins like a frame of 16 bytes
# (row, the answer to 21 01 as datagrams, initialisation changes, what 21 01 gives)
INNER_FRAME_ROWS = [
    ("on a clean line", [p.send(FIRST)], None, ([], [FIRST[3:-1]])),
    # The rest comes while 21 01 still waits (a rest that came only once it
    # had ended would run straight into 21 02's answer: one frame).
    ("after a paused answer", [p.send(FIRST[:4]), p.send(FIRST[4:], after_ms=30)], None, ([4402], [])),
    ("after a bad checksum", [p.send(FIRST[:-1] + bytes([FIRST[-1] ^ 0xFF]))], None, None),
    ("after a leftover", [p.send(FIRST + STRAY)], None, ([], [FIRST[3:-1]])),
    # The ECU sends its inverted address, which the device does not take in
    # mode 1; the first answer after the initialisation holds the inner frame.
    ("after five-baud init in mode 1", None,
     {k.K88_INIT: b"\x01", k.K88_5BAUD_ADDRESS_PHYS: b"\x01", k.K88_5BAUD_MODE: b"\x01"}, None),
]


class InnerFrameTest(OutsideEcuTest):
    """A whole answer comes whole, whatever went before it on the line: a
    frame to the tester inside its data is only data."""
    ANSWERS = {p.request(b"\x21\x02"): [p.send(INNER)]}

    def run_row(self, first, init, outcome):
        self.start_kline(init)
        if first is not None:
            self.peer.answers[p.request(b"\x21\x01")] = first
            got = self.request(b"\x21\x01")
            if outcome is None:  # a dropped answer: no result, the request fails
                self.assertEqual(got[1], [])
                self.assertNotEqual(got[0], [])
            else:
                self.assertEqual(got, outcome)
        for _ in range(3):
            self.assertEqual(self.request(b"\x21\x02"), ([], [INNER[3:-1]]))
        if init is not None:
            # The device was told not to take the ECU's inverted address.
            self.assertEqual([c.get("mode") for c in self.s.ioctls("FIVE_BAUD_INIT")], [1])


def _inner_frame_test(row):
    return lambda self: self.run_row(*row[1:])


for _row in INNER_FRAME_ROWS:
    setattr(InnerFrameTest, "test_an_inner_frame_is_data_" + _row[0].replace(" ", "_").replace("-", "_"),
            _inner_frame_test(_row))


def with_checksum(data):
    return bytes(data) + bytes([p.checksum(data)])


OBD_TARGET = 0x6A


class HeaderForm:
    """A header form of the link, chosen by the ECU's key bytes: the bytes
    before the data of the ECU's frames and of the tester's."""

    def __init__(self, name, key_bytes, address, length_byte, obd=False):
        self.name, self.key_bytes = name, key_bytes
        self.address, self.length_byte, self.obd = address, length_byte, obd
        self.init = {k.K88_VARIANT: b"\x02", k.K88 + 17: bytes([OBD_TARGET]), k.K88 + 83: b"\x68"} if obd else {}

    def head(self, n, target, source):
        if self.obd:
            return bytes([0x48, 0x6B, source] if target == p.TESTER else [0x68, target, source])
        head = bytes([0x80 if self.address else 0]) if self.length_byte else bytes([(0x80 if self.address else 0) | n])
        if self.address:
            head += bytes([target, source])
        return head + (bytes([n]) if self.length_byte else b"")

    def answer(self, data):
        return with_checksum(self.head(len(data), p.TESTER, p.ECU_ADDRESS) + bytes(data))

    def request(self, data):
        target = OBD_TARGET if self.obd else p.ECU_ADDRESS
        return with_checksum(self.head(len(data), target, p.TESTER) + bytes(data))

    def data(self, frame):
        """What the client receives of a whole answer: its data."""
        return frame[len(self.head(0, p.TESTER, p.ECU_ADDRESS)):-1]


ADDRESSED = HeaderForm("address bytes", "EF 8F", True, False)
# Keywords: 2031 (EF 8F) address bytes, the length in the format byte;
# 2030 (6E 8F) address bytes and a length byte; 2005 (D5 8F) no address
# bytes, the length in the format byte; 2006 (D6 8F) no address bytes and a
# length byte; 2007 (57 8F) no address bytes, either length (the ECU uses
# the format byte); 1032 (08 08) the ISO 9141-2 form.
FORMS = [
    ADDRESSED,
    HeaderForm("address bytes and a length byte", "6E 8F", True, True),
    HeaderForm("no address bytes", "D5 8F", False, False),
    HeaderForm("no address bytes and a length byte", "D6 8F", False, True),
    HeaderForm("the forms of key bytes 57 8F", "57 8F", False, False),
    HeaderForm("the ISO 9141-2 form", "08 08", False, False, obd=True),
]
FIVE_BAUD_MODE_1 = {k.K88_INIT: b"\x01", k.K88_5BAUD_ADDRESS_PHYS: b"\x01", k.K88_5BAUD_MODE: b"\x01"}


class Cells:
    """The answers of one header form to request 21 n: whole ones that hold
    a whole frame to the tester in their data, and the ways the line breaks
    them."""

    def __init__(self, form):
        self.form = form
        self.obd = form.obd

    def inner(self, n):
        """A whole frame to the tester: of the link's own form, or with
        address bytes for key bytes 57 8F."""
        if self.obd:
            return self.form.answer(bytes([0x41, 0x0D, n]))
        form = ADDRESSED if self.form.key_bytes == "57 8F" else self.form
        return form.answer(bytes([0x61, n]))

    def holding(self, n):
        if self.obd:  # 48: seven bytes of data
            return self.form.answer(self.inner(n))
        tail = b"\xBB\xCC\xDD\xEE" if self.form.key_bytes == "57 8F" else b"\xBB\xCC"
        return self.form.answer(bytes([0x61, n, 0xAA]) + self.inner(n) + tail)

    def short(self, n):
        return self.form.answer(bytes([0x41, 0x0D, n]) if self.obd else bytes([0x61, n, 0x11, 0x22, 0x33]))

    def cut(self, n):
        """An answer that stops after its fifth byte (the sixth in the ISO
        9141-2 form, whose length is known from there)."""
        if self.obd:
            return self.form.answer(bytes([0x41, 0x0C, 0x1A, n]))[:6]
        return self.form.answer(bytes([0x61, n, 1, 2, 3, 4, 5, 6]))[:5]

    def broken(self, n):
        """An answer that stops short of its checksum (of its last two bytes
        in the ISO 9141-2 form)."""
        if self.obd:
            return self.form.answer(bytes([0x41, 0x0C, 0x1A, n]))[:-2]
        return self.form.answer(bytes([0x61, n, 0x55]))[:-1]

    def tailed(self, n):
        """A frame whose last bytes are a whole frame to the tester: its own
        checksum is corrupted into that frame's."""
        inner = self.inner(n)
        data = (b"\x08" if self.obd else bytes([0x61, n, 0xAA, 0xBB, 0xCC])) + inner[:-1]
        frame = self.form.answer(data)[:-1] + inner[-1:]
        assert frame[-1] != p.checksum(frame[:-1])
        return frame

    def stray(self):
        """A byte that is none of a frame's header to the tester and begins
        a frame shorter than the answer after it (01, CC), or one whose
        length cannot be known (CC in the ISO 9141-2 form)."""
        return b"\x01" if not (self.form.address or self.obd) else b"\xCC"

    def long_stray(self):
        """A byte that begins a frame of 64 bytes and more."""
        return b"\xCC" if self.obd else b"\x3F" if not self.form.address else b"\xBF"

    def rows(self):
        """(condition, the answer as datagrams, what comes back: the data of
        the whole answer, or the error code), in the order they run: a row
        after a whole answer meets a line that was quiet and whole, and
        "after ..." rows meet what the row before them left."""
        h = self.holding
        whole = lambda frame: ([], [self.form.data(frame)])
        code = lambda c: ([c], [])
        line = lambda burst: p.LineOracle(self.form).outcome([(20, burst)])
        return [
            ("after five-baud init in mode 1", [p.send(h(1))], whole(h(1))),
            ("on a clean line", [p.send(h(2))], whole(h(2))),
            ("a cut answer on a clean line", [p.send(self.cut(3))], code(4402)),
            ("after a cut answer", [p.send(h(4))], whole(h(4))),
            # Straight before the answer, a stray byte or a broken frame
            # begins a frame of its own length, and the next begins right
            # after it: what comes back is what the line reads.
            ("a stray byte straight before", [p.send(self.stray() + h(5))], line(self.stray() + h(5))),
            ("a stray byte straight before a shorter answer", [p.send(self.long_stray() + self.short(6))],
             line(self.long_stray() + self.short(6))),
            ("after a stray byte", [p.send(h(7))], whole(h(7))),
            ("a broken frame straight before", [p.send(self.broken(8) + h(8))], line(self.broken(8) + h(8))),
            ("a corrupted checksum with a frame-shaped tail", [p.send(self.tailed(9))], code(4201)),
            ("a cut answer after a broken frame", [p.send(self.cut(10))], code(4402)),
            ("after a broken frame", [p.send(h(11))], whole(h(11))),
        ]


class HeaderFormTableTest(OutsideEcuTest):
    """Every header form, one session each, through the conditions of the
    line in turn: each cell names what comes back, the ECU's whole answer or
    the error code, never a frame from inside another."""

    def setUp(self):
        self.ended = True  # each test starts its own session

    def run_form(self, form):
        rows = Cells(form).rows()
        requests = [form.request(bytes([0x21, n])) for n in range(1, len(rows) + 1)]
        self.peer = p.Peer({q: datagrams for q, (_, datagrams, _) in zip(requests, rows)})
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu(key_bytes=form.key_bytes)), env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)
        self.ended = False
        init = dict(FIVE_BAUD_MODE_1)
        init.update(form.init)
        self.start_kline(init)
        for n, (condition, _, outcome) in enumerate(rows, 1):
            with self.subTest(condition=condition):
                self.assertEqual(self.request(bytes([0x21, n])), outcome)
        # Each request went out once, in the link's header form (beside the
        # link's tester present).
        self.assertEqual([w for w in self.s.line_writes() if w in requests], requests)


def _form_test(form):
    return lambda self: self.run_form(form)


for _form in FORMS:
    setattr(HeaderFormTableTest, "test_" + _form.name.replace(" ", "_").replace("-", "_"), _form_test(_form))


START_OF_MESSAGE, TX_MSG_TYPE = 2, 1
P1MAX_300MS = (3000).to_bytes(4, "big")
A1, A2, A3 = bytes.fromhex("6101112233"), bytes.fromhex("6102AA"), bytes.fromhex("6103BB")


class LineTest(OutsideEcuTest):
    """What the server read from the device, from the simulator's trace."""

    def reads(self):
        """(rx status, data, time stamp) of every message the server read."""
        return [(m.get("rx_status", 0), bytes.fromhex(m["data"]), m.get("timestamp"))
                for call in self.s.trace() if call.get("call") == "PassThruReadMsgs"
                for m in call.get("msgs", [])]

    def line_order(self):
        """("write" or "read", data) of the K-line channel's traffic in call order."""
        out = []
        for call in self.s.trace():
            kind = {"PassThruWriteMsgs": "write", "PassThruReadMsgs": "read"}.get(call.get("call"))
            if kind is not None:
                out += [(kind, bytes.fromhex(m["data"])) for m in call.get("msgs", []) if m.get("protocol") == 3]
        return out

    def indications(self):
        """The time stamps of the start-of-message indications the server read."""
        return [t for status, data, t in self.reads() if status & START_OF_MESSAGE and not data]

    def wait_for(self, found, what, timeout=5.0):
        """Waits, bounded, until found() gives something; returns it."""
        deadline = time.monotonic() + timeout
        while not found():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.01)
        return found()

    def wait_for_indications(self, count):
        """Waits until the server has read `count` indications; their stamps."""
        return self.wait_for(lambda: len(self.indications()) >= count and self.indications(),
                             "the server read no start of message")

    def reported_indications(self):
        """The times of the indications without bytes the simulator told the peer of."""
        return [e["t_us"] for e in self.peer.seen() if e["event"] == "start_of_message"]

    def line_times(self, frame):
        """The simulated times at which the tester's `frame` was on the line."""
        return [e["t_us"] for e in self.peer.seen() if e["event"] == "tester" and bytes.fromhex(e["data"]) == frame]


class EmptyStartOfMessageTest(LineTest):
    """A start of message that brings no byte holds a request only for the
    inter-byte time-out, not for the longest a frame may take (262 x 300 ms
    here): the request goes out then and is answered, well within the
    ECU's P3max (5 s)."""
    ANSWERS = {p.request(b"\x21\x01"): [p.send(p.answer(A1)), p.start_of_message(after_ms=20)],
               p.request(b"\x21\x02"): [p.send(p.answer(A2))]}

    def test_a_request_behind_it_goes_out_after_the_inter_byte_time_out(self):
        self.start_kline({k.K88_P1MAX: P1MAX_300MS})
        for round in range(2):
            before = len(self.indications())
            self.assertEqual(self.request(b"\x21\x01"), ([], [A1]))
            # Its answer's own indication, then the one without bytes.
            stamp = self.wait_for_indications(before + 2)[-1]
            reported = self.wait_for(lambda: len(self.reported_indications()) > round and self.reported_indications(),
                                     "the peer was not told of the start of message")
            self.assertEqual([t & 0xFFFFFFFF for t in reported][round], stamp)
            self.assertEqual(self.request(b"\x21\x02"), ([], [A2]))
            held = self.line_times(p.request(b"\x21\x02"))[round] - reported[round]
            # Not before P1max and a character, and well below P3max.
            self.assertGreaterEqual(held, 300000)
            self.assertLess(held, 2000000)


# Two bytes 1.5 s apart: a frame that has begun on the line when the next
# request is made, and whose bytes the device hands over at its end, right
# before the echo of the request that waited behind it.
LATE = bytes([0x55, 0x66])


class EchoMarkTest(LineTest):
    """Requests on a device that marks its echoes and on one that does not."""
    ANSWERS = {p.request(b"\x21\x01"): [p.send(p.answer(A1))],
               p.request(b"\x21\x02"): [p.send(p.answer(A2))],
               p.request(b"\x21\x03"): [p.send(p.answer(A3)), p.send(LATE, after_ms=20, gap_ms=1500)]}

    def late_frame_while_sending(self, outcome, held=False):
        """21 03, then 21 02 while the late frame is on the line; `held`:
        21 02 goes on the line only once the late frame is in."""
        before = len(self.indications())
        self.assertEqual(self.request(b"\x21\x03"), ([], [A3]))
        self.wait_for_indications(before + 2)
        writes = len(self.s.line_writes())
        self.assertEqual(self.request(b"\x21\x02"), outcome)
        self.assertEqual(self.s.line_writes()[writes:], [p.request(b"\x21\x02")])
        for q, a in ((b"\x21\x01", A1), (b"\x21\x02", A2)):
            self.assertEqual(self.request(q), ([], [a]))
        # The late bytes came while it was sent (or held), before its echo.
        order = self.line_order()
        write = order.index(("write", p.request(b"\x21\x02")))
        if held:
            self.assertLess(order.index(("read", LATE)), write)
        else:
            self.assertLess(write, order.index(("read", LATE)))
        self.assertLess(order.index(("read", LATE)), order.index(("read", p.request(b"\x21\x02"))))


class MarkingDeviceTest(EchoMarkTest):
    def test_a_late_ecu_frame_while_sending_is_told_apart_by_the_mark(self):
        self.start_kline()
        self.late_frame_while_sending(([], [A2]))
        self.assertTrue(all(status & TX_MSG_TYPE for status, d, _ in self.reads() if d == p.request(b"\x21\x02")))


class UnmarkedEchoTest(EchoMarkTest):
    """A device whose K-line echoes carry no TX_MSG_TYPE: the echo is told
    by its bytes, and a request waits for an ECU frame on the line."""
    DEVICE = {"kline_echo_unmarked": True}

    def test_requests_are_answered(self):
        self.start_kline()
        for q, a in ((b"\x21\x01", A1), (b"\x21\x02", A2)) * 3:
            self.assertEqual(self.request(q), ([], [a]))
        self.assertFalse([d for status, d, _ in self.reads() if status & TX_MSG_TYPE])

    def test_a_late_ecu_frame_while_sending_holds_the_request_until_it_is_in(self):
        # Without the mark its bytes could not be told from the echo.
        self.start_kline()
        self.late_frame_while_sending(([], [A2]), held=True)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
