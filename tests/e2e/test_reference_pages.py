"""The client's reference pages hold against the real server of this run
(linkserv_j2534 or linkserv_vector; ctest runs it once per server): the
read-back lengths, default sets and default URID entries of
docs/comparams.md against each link type's real read-back, the
physical-layer read-back each server gives, every documented single
ComParam id against what the server makes of it in the documented layout
(accepted, its effect in the read-back, and refused in another width), and
the message sequences of docs/client-protocol.md (its example session, the
ComParam command's answers, a repeated ComPrimitive, a cancel) against a
session. Everything it compares comes from the pages' text, so a page that
says something the servers do not send fails here."""

import os
import re
import struct
import time
import unittest

import isotp_session as s
import serverharness as h
import zvclient as zv

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")
QUIET = 0.3     # seconds in which nothing more may come for a finished hCop
WAIT = 10.0


def page(name):
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        return f.read()


# ---- docs/comparams.md ---------------------------------------------------------
class LinkTypeRow:
    def __init__(self, cells):
        self.type = int(cells[0].split()[0])
        self.name = cells[0].split(" ", 1)[1]
        self.first_link = int(re.match(r"\d+", cells[1]).group(0))
        self.sets = re.findall(r"\[(\w[\w-]*)\]\(#set-[\w-]+\)", cells[2] + " " + cells[3])
        self.combined = int(re.match(r"(\d+) bytes", cells[4]).group(1))
        self.read_back = int(re.match(r"(\d+) bytes", cells[5]).group(1))
        self.urid_length = int(m.group(1)) if (m := re.search(r"(\d+)-byte URID entry", cells[5])) else 0
        self.physical = cells[6]
        self.default_urid = self.urid_bytes(cells[7])

    @staticmethod
    def urid_bytes(cell):
        if cell == "none":
            return None
        n = int(re.match(r"(\d+) bytes", cell).group(1))
        text = cell.split(":", 1)[1]
        head = bytes.fromhex(text.split(",")[0].split("(")[0])
        return head.ljust(n, b"\0") if ", then 0" in text else head


class Field:
    def __init__(self, cells):
        self.offset = int(cells[0])
        self.type = cells[1]
        self.name = cells[2].strip("`")
        self.default = cells[4]
        self.single = int(cells[5]) if cells[5] else None
        self.notes = cells[6]

    def width(self):
        m = re.fullmatch(r"u(8|16|32)", self.type)
        return int(m.group(1)) // 8 if m else None

    def encoded_default(self):
        """The default as bytes, or None where the page gives none to compare."""
        m = re.fullmatch(r"(\d+) x u(8|16|32)", self.type)
        if m:
            return bytes(int(m.group(1)) * int(m.group(2)) // 8) if self.default == "all 0" else None
        if " x " in self.type:
            return None  # entries spread over a stride: the page gives no whole default
        if self.default == "all 0":
            m = re.fullmatch(r"u(8|16|32)|bytes\[(\d+)\]", self.type)
            return bytes(int(m.group(1)) // 8 if m.group(1) else int(m.group(2)))
        m = re.fullmatch(r"bytes\[(\d+)\]", self.type)
        if m:
            n = int(m.group(1))
            if self.default == "all 0":
                return bytes(n)
            return bytes.fromhex(self.default.replace(", then 0", "")).ljust(n, b"\0")
        width = self.width()
        value = int(self.default, 16) if self.default.startswith("0x") else int(self.default)
        return value.to_bytes(width, "big")


def comparams():
    text = page("comparams.md")
    rows = []
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 8 and re.match(r"\d \w", cells[0]):
            rows.append(LinkTypeRow(cells))
    sets = {}
    for section in re.split(r"\n## Set ", text)[1:]:
        name = section.split(":", 1)[0]
        length = int(re.match(r"[\w-]+: (\d+) bytes", section).group(1))
        no_defaults = "no built-in defaults" in section.split("\n\n")[1]
        fields = []
        for line in section.splitlines():
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 7 and cells[0].isdigit():
                fields.append(Field(cells))
        sets[name] = (length, no_defaults, fields)
    return text, rows, sets


def physical_read_back(text, server, kind):
    """What the page says `server` reads back with sub-type 5 for a CAN or
    K-line link before the client's set."""
    para = next(p for p in text.split("\n\n") if p.startswith("Read-back of the physical-layer set"))
    if server == "vector":
        assert "linkserv_vector reads back the defaults of the tables below" in para
        return None  # the CAN table's defaults
    if kind == "CAN":
        assert "the CAN set is 68 zero bytes" in para
        return bytes(68)
    return bytes.fromhex(re.search(r"the K-line set is ((?:[0-9A-F]{2} ?)+)", para).group(1))


# ---- a session -------------------------------------------------------------------
SCENARIO = {"bus": {"bitrate": 500000, "timing": "instant"},
            "ecus": [s.uds_ecu("engine", 0x7E0, 0x7E8, [s.service("22 F1 90", ["62 F1 90 57 56 57"]),
                                                        s.service("3E 00", ["7E 00"])])]}


def messages_of(session, hcop, done, timeout=WAIT):
    """The messages for `hcop` (acknowledgements, results, read-backs) up to
    `done`, then a quiet time in which nothing more may come for it."""
    got = []
    deadline = time.monotonic() + timeout
    while not (got and done(got[-1])):
        m = session.client.recv(max(0.0, deadline - time.monotonic()))
        if m is None:
            raise AssertionError("waited %.0f s; got %r" % (timeout, got))
        if m.kind in (zv.ACK, zv.RESULT, zv.READBACK) and m.hcop == hcop:
            got.append(m)
    end = time.monotonic() + QUIET
    while time.monotonic() < end:
        m = session.client.recv(max(0.0, end - time.monotonic()))
        if m is not None and m.kind in (zv.ACK, zv.RESULT, zv.READBACK) and m.hcop == hcop:
            got.append(m)
    return got


def shape(messages):
    out = []
    for m in messages:
        if m.kind == zv.ACK:
            out.append(m.code)
        elif m.kind == zv.RESULT:
            out.append("result")
        else:
            out.append("read-back")
    return out


class ReferencePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text, cls.rows, cls.sets = comparams()
        cls.s = s.Session(SCENARIO)

    @classmethod
    def tearDownClass(cls):
        code = cls.s.close()
        cls.s.remove()
        assert code == 0, cls.s.server.stderr

    def rows_here(self):
        for row in self.rows:
            if h.SERVER == "vector" and row.type in (0, 6):
                continue  # the page: linkserv_vector has no K-line link types
            yield row

    def command(self, link, sub_type, data=b""):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.param_command(link, hcop, sub_type, data))
        reads = sub_type in (4, 5)
        return messages_of(self.s, hcop, lambda m: (m.kind == zv.READBACK) if reads
                           else (m.kind == zv.ACK and m.code == 0))

    def read_back(self, link, sub_type):
        got = self.command(link, sub_type)
        # The page: 201, then the read-back, and nothing more.
        self.assertEqual(shape(got), [201, "read-back"])
        return bytes(got[-1].data)

    # ---- read-backs and defaults ---------------------------------------------------
    def test_read_backs_and_defaults(self):
        self.assertEqual(len(list(self.rows_here())), 8 if h.SERVER == "j2534" else 6)
        for row in self.rows_here():
            with self.subTest(row.name):
                self.assertEqual(self.s.open_link(row.first_link).code, 0)
                try:
                    self.check_sets(row)
                    self.check_physical(row)
                finally:
                    self.s.close_link(row.first_link)

    def check_sets(self, row):
        data = self.read_back(row.first_link, 4)
        self.assertEqual(len(data), row.read_back)
        if row.read_back == 0:
            return
        offset = 0
        for name in row.sets:
            length, no_defaults, fields = self.sets[name]
            if not no_defaults:
                for f in fields:
                    want = f.encoded_default()
                    if want is None:
                        continue
                    got = data[offset + f.offset:offset + f.offset + len(want)]
                    self.assertEqual(got.hex(" "), want.hex(" "), "%s %s at %d" % (name, f.name, f.offset))
            offset += length
        self.assertEqual(offset, row.combined)
        if row.urid_length:
            self.assertEqual(data[offset], 1)
            self.assertEqual(data[offset + 1:].hex(" "), row.default_urid.hex(" "))
            self.assertEqual(len(data), offset + 1 + row.urid_length)

    def check_physical(self, row):
        data = self.read_back(row.first_link, 5)
        if "reads back 0 bytes" in row.physical or row.physical == "none":
            self.assertEqual(data, b"")
            return
        kind = "CAN" if "[CAN]" in row.physical else "K-line"
        want = physical_read_back(self.text, h.SERVER, kind)
        if want is None:
            want = b"".join(f.encoded_default() for f in self.sets[kind][2])
        self.assertEqual(data.hex(" "), want.hex(" "))

    def test_a_physical_set_is_read_back_on_linkserv_vector(self):
        if h.SERVER != "vector":
            self.skipTest("linkserv_j2534 applies nothing before its controller is connected")
        self.assertEqual(self.s.open_link(0).code, 0)
        try:
            fields = self.sets["CAN"][2]
            want = bytearray(b"".join(f.encoded_default() for f in fields))
            want[1:5] = (250000).to_bytes(4, "big")
            self.assertEqual(shape(self.command(0, 1, bytes(want))), [201, 0])
            self.assertEqual(self.read_back(0, 5).hex(" "), bytes(want).hex(" "))
        finally:
            # The set is the controller's: the other tests run at the defaults.
            self.command(0, 1, b"".join(f.encoded_default() for f in self.sets["CAN"][2]))
            self.s.close_link(0)

    # ---- single ComParams ----------------------------------------------------------
    def test_every_single_id(self):
        # The page: sub-type 3 on ISO 15765-2, raw CAN and bus monitor links.
        self.assertIn("Sub-type 3 sets one parameter by its single id (ISO 15765-2, raw CAN and bus monitor "
                      "links)", self.text)
        by_type = {row.type: row for row in self.rows}
        seen = 0
        for row in (by_type[1], by_type[3], by_type[4]):
            self.assertEqual(self.s.open_link(row.first_link).code, 0)
            try:
                offset = 0
                for name in row.sets:
                    length, _, fields = self.sets[name]
                    for f in fields:
                        if f.single is not None:
                            with self.subTest(row.name, id=f.single, name=f.name):
                                self.check_single(row, offset, f)
                                seen += 1
                    offset += length
            finally:
                self.s.close_link(row.first_link)
        self.assertGreater(seen, 20)

    def single(self, link, ident, value):
        return [c for c in shape(self.command(link, 3, bytes([ident, len(value)]) + value))]

    def check_single(self, row, offset, f):
        link = row.first_link
        if "single id 166" in f.notes:
            # A count byte n, then n u32 identifiers.
            value = bytes([1]) + (0x7E8).to_bytes(4, "big")
            self.assertEqual(self.single(link, 166, value), [201, 0])
            data = self.read_back(link, 4)
            self.assertEqual(data[offset + f.offset], 1)
            self.assertEqual(data[offset + f.offset + 1:offset + f.offset + 5], (0x7E8).to_bytes(4, "big"))
            self.assertEqual(self.single(link, 166, bytes([0])), [201, 350, 0])
            self.assertEqual(self.single(link, 166, bytes([0, 0])), [201, 0])
            return
        if "single id 167" in f.notes:
            # u32 mask, then u32 pattern.
            value = (0x700).to_bytes(4, "big") + (0x7E0 & 0x700).to_bytes(4, "big")
            self.assertEqual(self.single(link, 167, value), [201, 0])
            data = self.read_back(link, 4)
            self.assertEqual(data[offset + f.offset:offset + f.offset + 8], value)
            self.assertEqual(self.single(link, 167, value[:4]), [201, 350, 0])
            self.assertEqual(self.single(link, 167, bytes(8)), [201, 0])
            return
        width = f.width()
        self.assertIsNotNone(width, f.type)
        value = f.encoded_default()
        self.assertEqual(self.single(link, f.single, value), [201, 0])
        data = self.read_back(link, 4)
        self.assertEqual(data[offset + f.offset:offset + f.offset + width], value)
        # Another width than the documented one is refused.
        self.assertEqual(self.single(link, f.single, bytes(width + 1)), [201, 350, 0])

    def test_other_link_types_take_a_single_id_and_change_nothing(self):
        self.assertIn("the other link types take it and change nothing", page("client-protocol.md"))
        by_type = {row.type: row for row in self.rows_here()}
        for t in by_type:
            if t in (1, 3, 4):
                continue
            row = by_type[t]
            with self.subTest(row.name):
                self.assertEqual(self.s.open_link(row.first_link).code, 0)
                try:
                    before = self.read_back(row.first_link, 4)
                    self.assertEqual(self.single(row.first_link, 1, bytes(4)), [201, 0])
                    self.assertEqual(self.read_back(row.first_link, 4), before)
                finally:
                    self.s.close_link(row.first_link)

    # ---- message sequences of docs/client-protocol.md ---------------------------------
    def test_the_example_session(self):
        text = page("client-protocol.md")
        block = text[text.index("## A session"):]
        # The codes of the acknowledgements the page shows for the ComPrimitive.
        codes = [int(line.split()[5], 16) for line in block.splitlines()
                 if line.startswith("    <- 04 0000 00000102")]
        self.assertEqual(codes, [201, 0])
        self.assertIn("<- 03 0000 00000102", block)
        self.assertEqual(self.s.open_link(0).code, 0)
        try:
            self.s.hcop = 0x101
            hcop = self.s.next_hcop()
            self.s.client.send(zv.comprimitive(0, hcop, data=bytes.fromhex("22F190"),
                                               expected=[zv.expected_response(0, 0)]))
            self.assertEqual(shape(messages_of(self.s, hcop, lambda m: m.kind == zv.ACK and m.code == 0)),
                             [201, "result", 0])
        finally:
            self.s.close_link(0)

    def test_comparam_command_answers(self):
        text = page("client-protocol.md")
        self.assertIn("read-back (type 5) and nothing more: a read-back has no final\nacknowledgement", text)
        self.assertIn("for a refused command after an error acknowledgement (302", text)
        self.assertEqual(self.s.open_link(0).code, 0)
        try:
            data = self.read_back(0, 4)
            self.assertEqual(shape(self.command(0, 0, data)), [201, 0])
            self.assertEqual(shape(self.command(0, 0, data[:-1])), [201, 302, 0])
            self.assertEqual(shape(self.command(0, 9)), [201, 353, 0])
            # 235 bytes: the set with a URID entry behind it.
            urid = s.urid_entry(0x10, 0x7E0, 0x7E8)
            self.assertEqual(shape(self.command(0, 0, data + bytes([1]) + urid)), [201, 0])
        finally:
            self.s.close_link(0)

    def test_a_monitor_set_longer_than_its_length_is_taken(self):
        row = next(r for r in self.rows if r.type == 4)
        self.assertIn("or more (the bytes beyond them are not read)", self.text)
        self.assertEqual(self.s.open_link(row.first_link).code, 0)
        try:
            data = self.read_back(row.first_link, 4)
            self.assertEqual(shape(self.command(row.first_link, 0, data + b"\0")), [201, 0])
            self.assertEqual(shape(self.command(row.first_link, 0, data[:-1])), [201, 302, 0])
        finally:
            self.s.close_link(row.first_link)

    def test_a_repeated_comprimitive_and_a_cancel(self):
        text = page("client-protocol.md")
        self.assertIn("and again at the start of every\nfurther cycle of a repeated ComPrimitive", text)
        self.assertIn("no final\nacknowledgement either (also a receive-only one)", text)
        self.assertEqual(self.s.open_link(0).code, 0)
        try:
            hcop = self.s.next_hcop()
            self.s.client.send(zv.comprimitive(0, hcop, data=bytes.fromhex("22F190"), num_send=2, period=1000,
                                               expected=[zv.expected_response(0, 0)]))
            self.assertEqual(shape(messages_of(self.s, hcop, lambda m: m.kind == zv.ACK and m.code == 0)),
                             [201, "result", 202, 201, "result", 0])
            # A receive-only ComPrimitive, cancelled: the control answer, then nothing for it.
            hcop = self.s.next_hcop()
            self.s.client.send(zv.comprimitive(0, hcop, num_send=0, num_recv=-1,
                                               expected=[zv.expected_response(0, 0)]))
            started = messages_of(self.s, hcop, lambda m: m.kind == zv.ACK and m.code == 201)
            self.assertEqual(shape(started), [201])
            self.s.client.send(zv.control(0, 0x81, hcop))
            answer = self.s.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER)[-1]
            self.assertEqual(answer.value, 0)
            end = time.monotonic() + 3 * QUIET
            while time.monotonic() < end:
                m = self.s.client.recv(max(0.0, end - time.monotonic()))
                self.assertFalse(m is not None and m.kind in (zv.ACK, zv.RESULT) and m.hcop == hcop, m)
        finally:
            self.s.close_link(0)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
