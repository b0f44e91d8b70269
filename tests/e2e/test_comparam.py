"""ComParam sets of every link type end to end: the real linkserv_j2534 in a
private network namespace, driven through the ComParam command (message
type 5). The expected bytes are built here from the set tables with
struct, independently of the server's own set descriptions."""

import random
import struct
import unittest

import serverharness as h
import zvclient as zv

ALTL, PL, URID, SINGLE, ALTL_R, PL_R = 0, 1, 2, 3, 4, 5


def build(length, rows):
    """A set of `length` bytes from rows (offset, struct format, value)."""
    out = bytearray(length)
    for offset, fmt, value in rows:
        if fmt.endswith("s"):
            value = bytes(value).ljust(int(fmt[:-1]), b"\0")
        struct.pack_into(">" + fmt, out, offset, value)
    return bytes(out)


def msg12(*head):
    return bytes(head)


A163 = build(163, [
    (0, "I", 1000), (4, "I", 0), (8, "I", 60000), (12, "I", 500), (16, "I", 500), (20, "I", 550),
    (24, "I", 1300), (28, "B", 0), (29, "I", 100), (33, "I", 0), (37, "B", 0), (38, "I", 0),
    (42, "I", 250000), (46, "B", 2), (47, "I", 0xFFFFFFFF), (51, "B", 0), (52, "I", 20000),
    (56, "B", 1), (57, "B", 1), (58, "12s", msg12(0x3E)), (70, "B", 1), (71, "B", 0), (72, "B", 0),
    (73, "12s", b""), (85, "B", 0), (86, "12s", b""), (98, "B", 0), (99, "I", 0), (103, "B", 0),
    (104, "I", 1000), (108, "B", 0), (109, "I", 0), (113, "24s", b""), (137, "B", 0),
    (138, "12s", b""), (150, "B", 0), (151, "I", 0), (155, "I", 0), (159, "B", 0), (160, "B", 0),
    (161, "B", 0), (162, "B", 0)])

A101 = build(101, [
    (0, "I", 1000), (4, "I", 0), (8, "I", 60000), (12, "I", 550), (16, "I", 1300), (20, "B", 0),
    (21, "I", 100), (25, "I", 0), (29, "B", 0), (30, "I", 0), (34, "I", 250000), (38, "B", 2),
    (39, "I", 0xFFFFFFFF), (43, "B", 0), (44, "I", 0), (48, "I", 0), (52, "I", 30000), (56, "B", 1),
    (57, "B", 1), (58, "12s", msg12(0x3E)), (70, "B", 1), (71, "B", 0), (72, "B", 1),
    (73, "12s", msg12(0x7E)), (85, "B", 1), (86, "12s", msg12(0x7F, 0x3E)), (98, "B", 2),
    (99, "B", 0), (100, "B", 0)])

R45 = build(45, [(0, "I", 0), (4, "I", 500), (8, "I", 0), (12, "I", 0), (16, "B", 0), (17, "I", 0),
                 (21, "B", 0), (22, "12s", b""), (34, "B", 0), (35, "I", 0), (39, "I", 0),
                 (43, "B", 0), (44, "B", 0)])

K63 = bytes(63)  # no built-in defaults

I49 = build(49, [
    (0, "B", 1), (1, "B", 15), (2, "H", 0xFFFF), (4, "I", 10000), (8, "I", 10000), (12, "I", 10000),
    (16, "I", 100), (20, "I", 100), (24, "I", 10000), (28, "H", 100), (30, "I", 0xFFFFFFFF),
    (34, "I", 0x7DF), (38, "B", 1), (39, "B", 0xAA), (40, "B", 0), (41, "B", 5), (42, "B", 0),
    (43, "H", 255), (45, "B", 0), (46, "B", 1), (47, "B", 0), (48, "B", 0)])

R8 = build(8, [(0, "I", 10000)])

T72 = build(72, [
    (0, "B", 1), (1, "B", 1), (2, "B", 15), (3, "B", 1), (4, "B", 1), (5, "B", 0), (6, "H", 5),
    (8, "H", 2), (10, "H", 5), (12, "B", 10), (13, "I", 10000), (17, "I", 1000), (21, "I", 1000),
    (25, "I", 50), (29, "I", 500), (33, "I", 500), (37, "B", 0), (38, "I", 500), (42, "B", 0),
    (43, "B", 15), (44, "B", 0), (45, "I", 500), (49, "B", 0), (50, "I", 50), (54, "I", 500),
    (58, "B", 0), (59, "B", 1), (60, "I", 1000), (64, "I", 0), (68, "I", 0)])

P89 = build(89, [
    (0, "I", 10000), (4, "I", 50), (8, "I", 500), (12, "I", 10000), (16, "I", 500), (20, "I", 500),
    (24, "B", 15), (25, "B", 2), (26, "I", 2), (30, "B", 1), (31, "B", 1), (32, "B", 0),
    (33, "B", 0x80), (34, "B", 0x10), (35, "B", 0xF1), (36, "B", 1), (37, "B", 1), (38, "B", 1),
    (39, "B", 0), (40, "B", 1), (41, "B", 0), (42, "B", 15), (43, "B", 0), (44, "I", 100000),
    (48, "B", 0), (49, "I", 500), (53, "B", 0), (54, "I", 50), (58, "B", 0), (59, "I", 10000),
    (63, "5s", bytes([1, 0x33, 0, 1, 1])), (68, "I", 500), (72, "I", 500), (76, "B", 0),
    (77, "I", 1000), (81, "I", 0), (85, "I", 0)])

Q82 = build(82, [
    (0, "B", 1), (1, "B", 1), (2, "B", 1), (3, "B", 1), (4, "B", 1), (5, "B", 15), (6, "B", 0),
    (7, "B", 15), (8, "B", 1), (9, "B", 1), (10, "I", 50000), (14, "I", 50000), (18, "B", 1),
    (19, "B", 0), (20, "I", 2), (24, "B", 2), (25, "I", 100000), (29, "I", 1000000), (33, "B", 0),
    (34, "I", 1000000), (38, "I", 50000), (42, "B", 0), (43, "I", 50000), (47, "I", 5000),
    (51, "B", 0), (52, "I", 5000), (56, "I", 1000000), (60, "B", 0), (61, "I", 1000000),
    (65, "I", 50000), (69, "I", 0), (73, "B", 0), (74, "I", 0), (78, "I", 50000)])

K88 = build(88, [
    (0, "B", 0x33), (1, "B", 1), (2, "B", 0), (3, "B", 0), (4, "B", 0), (5, "B", 0), (6, "B", 0x33),
    (7, "B", 0), (8, "B", 2), (9, "I", 200), (13, "I", 50), (17, "B", 0x10), (18, "B", 1),
    (19, "B", 0xF1), (20, "I", 3000), (24, "I", 250), (28, "I", 500), (32, "I", 3000),
    (36, "I", 200), (40, "I", 200), (44, "I", 500), (48, "I", 250), (52, "B", 0), (53, "I", 0),
    (57, "I", 0), (61, "I", 0), (65, "I", 200), (69, "I", 600), (73, "I", 50), (77, "I", 0),
    (81, "B", 0), (82, "B", 0xC0), (83, "B", 0x80), (84, "B", 0), (85, "B", 0), (86, "B", 1),
    (87, "B", 0)])

M418 = build(418, [(0, "I", 512), (4, "I", 1000)])

URID_TP20 = bytes.fromhex("FFFFFFFE 01 00 00000740 00000200 00000300 00000201".replace(" ", ""))
URID_TP16 = bytes.fromhex("FFFFFFFE 10 80 01 00 00000740 00000200 00000741 00000201"
                          .replace(" ", ""))
# KW1281 on TP1.6 has no default entry: its layer reports the unique
# response id it starts with and an entry that is empty otherwise.
URID_KW1281_TP16 = bytes.fromhex("FFFFFFFE") + bytes(18)

# name, link, application default, transport default, URID trailer (None: none;
# b"": present, content from the layer), fields bounded by their room
# (offset in the combined set, largest value; list counts are set to their
# room so that every entry round-trips), read-back offsets refreshed from a
# live connection.
A163_BOUNDS = [(70, 12), (85, 12), (98, 12), (150, 12)]
LINKS = [
    ("kwp2000_kline", 320, A163, K88, None, A163_BOUNDS, ()),
    ("iso15765", 0, A163, I49, None, A163_BOUNDS, ()),
    ("tp20", 200, A101, T72, URID_TP20, [(70, 12), (85, 12), (98, 12)], (102, 159, 160)),
    ("raw_can", 322, R45, R8, None, [(34, 12)], ()),
    ("monitor", 383, b"", M418, None, [], ()),
    ("tp16", 260, A101, P89, URID_TP16, [(70, 12), (85, 12), (98, 12)], ()),
    ("kw1281_tp16", 387, K63, Q82, URID_KW1281_TP16, [(27, 12), (41, 12)], ()),
]
COUNTS = {"kwp2000_kline": (137, 4), "iso15765": (137, 4), "monitor": (17, 100)}

# Links whose opening needs a layer that may not be part of the build yet:
# the KWP2000 K-line layer opens the K-line (answer 15 without it).
NEEDS_LAYER = {320}


class ComParamTest(unittest.TestCase):
    def setUp(self):
        self.root = h.Root()
        self.root.register_device()
        self.server = h.Server(self.root)
        self.client = zv.Client()
        self.hcop = 0x100

    def tearDown(self):
        self.client.close()
        code = self.server.wait()
        self.root.remove()
        self.assertEqual(code, 0, self.server.stderr)

    def open(self, link):
        """True when the link is open; False when a link that needs a layer
        not in this build was refused."""
        self.client.send(zv.open_link(link))
        m = self.client.next_non_log()
        if link in NEEDS_LAYER and (m.kind, m.code) == (zv.ACK, 15):
            return False
        self.assertEqual((m.kind, m.code), (zv.ACK, 0), m)
        return True

    def command(self, link, sub_type, data=b""):
        """The answers to one ComParam command up to its final message."""
        self.hcop += 1
        self.client.send(zv.param_command(link, self.hcop, sub_type, data))
        got = self.client.recv_until(
            lambda m: (m.kind == zv.ACK and m.code == 0) or m.kind == zv.READBACK,
            keep=lambda m: m.kind != zv.LOG)
        for m in got:
            self.assertEqual(m.hcop, self.hcop, m)
        return got

    def codes(self, link, sub_type, data=b""):
        got = self.command(link, sub_type, data)
        return [m.code for m in got if m.kind == zv.ACK]

    def read(self, link, sub_type=ALTL_R):
        got = self.command(link, sub_type)
        self.assertEqual([m.kind for m in got], [zv.ACK, zv.READBACK])
        self.assertEqual(got[0].code, 201)
        self.assertEqual(got[1].sub_type, sub_type)
        return got[1].data

    def test_fresh_links_read_back_their_default_sets(self):
        for name, link, app, tp, urid, _, _ in LINKS:
            with self.subTest(name):
                if not self.open(link):
                    continue
                data = self.read(link)
                sets = app + tp
                self.assertEqual(data[:len(sets)].hex(), sets.hex())
                if urid is None:
                    self.assertEqual(len(data), len(sets))
                else:
                    self.assertEqual(data[len(sets)], 1)
                    if urid:
                        self.assertEqual(data[len(sets) + 1:].hex(), urid.hex())
        self.open(386)
        self.assertEqual(self.read(386), b"")  # KW1281 on K-line reads back nothing

    def test_written_sets_round_trip(self):
        rng = random.Random(1106)
        for name, link, app, tp, _, bounded, live in LINKS:
            with self.subTest(name):
                if not self.open(link):
                    continue
                data = bytearray(rng.randrange(256) for _ in range(len(app) + len(tp)))
                for offset, largest in bounded:
                    data[offset] = rng.randrange(largest + 1)
                if name in COUNTS:
                    offset, room = COUNTS[name]
                    data[offset] = room
                if name == "tp16":
                    struct.pack_into(">I", data, 101 + 81, 5)
                self.assertEqual(self.codes(link, ALTL, bytes(data)), [201, 0])
                back = bytearray(self.read(link)[:len(data)])
                for offset in live:
                    back[offset] = data[offset]
                self.assertEqual(back.hex(), data.hex())

    def test_wrong_set_lengths_answer_302_and_change_nothing(self):
        for name, link, app, tp, _, _, _ in LINKS:
            with self.subTest(name):
                if not self.open(link):
                    continue
                before = self.read(link)
                size = len(app) + len(tp)
                lengths = [size - 1] if name == "monitor" else [size - 1, size + 1]
                for length in lengths:
                    self.assertEqual(self.codes(link, ALTL, bytes(length)), [201, 302, 0])
                self.assertEqual(self.read(link), before)
        self.open(386)
        self.assertEqual(self.codes(386, ALTL, bytes(101)), [201, 302, 0])

    def test_counts_beyond_their_room_answer_302(self):
        self.open(0)
        data = bytearray(A163 + I49)
        data[137] = 5  # ECU timing table holds 4
        self.assertEqual(self.codes(0, ALTL, bytes(data)), [201, 302, 0])
        self.open(383)
        data = bytearray(M418)
        data[17] = 101  # identifier list holds 100
        self.assertEqual(self.codes(383, ALTL, bytes(data)), [201, 302, 0])
        self.assertEqual(self.read(383), M418)

    def test_tp16_ack_delay_zero_reads_back_zero(self):
        self.open(260)
        for tack in (0, 5):
            data = bytearray(A101 + P89)
            struct.pack_into(">I", data, 101 + 81, tack)
            self.assertEqual(self.codes(260, ALTL, bytes(data)), [201, 0])
            self.assertEqual(struct.unpack_from(">I", self.read(260), 182)[0], tack)

    def test_single_parameters_change_exactly_one_field(self):
        cases = [  # link, identifier, width, offset in the read-back
            (0, 29, 1, 51), (0, 40, 1, 108), (0, 45, 4, 163 + 8), (0, 48, 2, 163 + 2),
            (0, 57, 4, 163 + 34), (0, 105, 1, 163 + 0), (0, 223, 1, 163 + 48),
            (322, 46, 4, 45 + 0), (322, 104, 1, 45 + 6),
            (383, 163, 4, 0), (383, 165, 1, 8)]
        for link, ident, width, offset in cases:
            with self.subTest(link=link, ident=ident):
                self.open(link)
                before = bytearray(self.read(link))
                value = bytes(range(0x41, 0x41 + width))
                self.assertEqual(self.codes(link, SINGLE, bytes([ident, width]) + value), [201, 0])
                before[offset:offset + width] = value
                self.assertEqual(self.read(link).hex(), bytes(before).hex())
                wrong = bytes([ident, width + 1]) + value + b"\0"
                self.assertEqual(self.codes(link, SINGLE, wrong), [201, 350, 0])
        self.assertEqual(self.codes(0, SINGLE, bytes([99, 1, 0])), [201, 350, 0])
        ids = struct.pack(">BBB2I", 166, 9, 2, 0x7E8, 0x7E9)
        self.assertEqual(self.codes(383, SINGLE, ids), [201, 0])
        back = self.read(383)
        self.assertEqual((back[17], back[18:26]), (2, struct.pack(">2I", 0x7E8, 0x7E9)))
        self.open(200)
        before = self.read(200)
        self.assertEqual(self.codes(200, SINGLE, bytes([46, 4, 0, 0, 0, 1])), [201, 0])
        self.assertEqual(self.read(200), before)

    def test_physical_layer_sets(self):
        self.open(0)
        can = bytearray(68)
        struct.pack_into(">BIHHBBB", can, 0, 0, 250000, 75, 20, 1, 0, 2)
        struct.pack_into(">2I", can, 12, 250000, 125000)
        struct.pack_into(">IHH", can, 60, 0, 80, 15)
        if h.device_library() == h.fixture_library():
            # The start-up fixture connects no CAN channel: the controller
            # refuses bus parameters for it (350) and keeps its record.
            before = self.read(0, PL_R)
            self.assertEqual(self.codes(0, PL, bytes(can)), [201, 350, 0])
            self.assertEqual(self.read(0, PL_R), before)
        else:
            self.assertEqual(self.codes(0, PL, bytes(can)), [201, 0])
            self.assertEqual(self.read(0, PL_R).hex(), bytes(can).hex())
        self.assertEqual(self.codes(0, PL, bytes(can[:67])), [201, 302, 0])
        can[11] = 13  # more candidates than the set holds
        self.assertEqual(self.codes(0, PL, bytes(can)), [201, 302, 0])
        self.open(386)
        self.assertEqual(self.codes(386, PL, bytes(6)), [201, 0])  # only logged
        self.assertEqual(self.read(386, PL_R), b"")

    def test_command_errors(self):
        self.open(0)
        self.assertEqual(self.codes(0, URID, b""), [201, 351, 0])
        self.assertEqual(self.codes(0, 9), [201, 353, 0])
        self.open(383)
        self.assertEqual(self.codes(383, URID, b"\x01"), [201, 352, 0])
        entry = bytes.fromhex("00000009 00 05 000007E0 00 05 000007E8 0000 FFFFFFFF".replace(" ", ""))
        self.assertEqual(self.codes(0, URID, b"\x01" + entry), [201, 0])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
