"""A reader of the simulator's pcap (SocketCAN link type 227) and a decoder
of TP2.0 frames, written for the tests from the frame tables alone (no code
shared with the server's layer): set-up request and answers, parameter
request and response, channel test, disconnect, data frames with their
opcode and sequence number, and acknowledgements."""

import struct

SETUP_BASE = 0x200


def read_pcap(path):
    """(time in seconds, identifier, data) of every classic frame."""
    frames = []
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 24:
        return frames
    magic = struct.unpack("<I", blob[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
    pos = 24
    while pos + 16 <= len(blob):
        sec, frac, incl, _orig = struct.unpack(endian + "IIII", blob[pos:pos + 16])
        rec = blob[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(rec) < 8:
            continue
        ident = struct.unpack(">I", rec[:4])[0]
        if ident & 0x80000000 or len(rec) > 16:
            continue  # 29-bit or CAN FD: never TP2.0
        length = rec[4]
        frames.append((sec + frac / (1e9 if nano else 1e6), ident & 0x7FF, bytes(rec[8:8 + length])))
    return frames


class Frame:
    """One decoded TP2.0 frame; `kind` is one of "setup", "setup-answer",
    "params", "params-answer", "test", "disconnect", "data", "ack", "other"."""

    def __init__(self, time, ident, data):
        self.time, self.ident, self.data = time, ident, data
        self.kind = "other"
        self.opcode = self.sn = None
        b0 = data[0] if data else None
        if ident >= SETUP_BASE and ident <= SETUP_BASE + 0xFF and len(data) == 7 and data[1] == 0xC0:
            self.kind = "setup"
        elif ident >= SETUP_BASE and ident <= SETUP_BASE + 0xFF and len(data) == 7 and data[1] in (0xD0, 0xD6, 0xD7, 0xD8):
            self.kind = "setup-answer"
        elif b0 == 0xA0 and len(data) == 6:
            self.kind = "params"
        elif b0 == 0xA1 and len(data) == 6:
            self.kind = "params-answer"
        elif b0 == 0xA3 and len(data) == 1:
            self.kind = "test"
        elif b0 == 0xA8 and len(data) == 1:
            self.kind = "disconnect"
        elif b0 is not None and b0 & 0xC0 == 0 and len(data) >= 1:
            self.kind = "data"
            self.opcode, self.sn = b0 >> 4, b0 & 0x0F
        elif b0 is not None and b0 & 0xD0 == 0x90 and len(data) == 1:
            self.kind = "ack"
            self.ready = b0 & 0xF0 == 0xB0
            self.sn = b0 & 0x0F

    @property
    def wants_ack(self):
        return self.kind == "data" and self.opcode in (0, 1)

    @property
    def last(self):
        return self.kind == "data" and self.opcode in (1, 3)

    def __repr__(self):
        return "%03X %s %s" % (self.ident, self.kind, self.data.hex())


def decode(path, idents=None):
    out = [Frame(t, i, d) for t, i, d in read_pcap(path)]
    if idents is not None:
        out = [f for f in out if f.ident in idents]
    return out


def messages(frames, ident):
    """The messages carried by the data frames on `ident` (in order, each
    without its two length bytes), checking the sequence numbers: a frame
    out of turn is skipped, as a receiver does."""
    out, current, expected = [], None, None
    for f in frames:
        if f.ident != ident or f.kind != "data":
            continue
        if expected is not None and f.sn != expected:
            continue
        expected = (f.sn + 1) & 0x0F
        if current is None:
            current = bytearray()
        current += f.data[1:]
        if f.last:
            length = ((current[0] & 0x0F) << 8) | current[1]
            out.append(bytes(current[2:2 + length]))
            current = None
    return out


def blocks(frames, ident):
    """Lengths of the blocks on `ident`: data frames up to and including one
    that asks for an acknowledgement."""
    sizes, n = [], 0
    for f in frames:
        if f.ident != ident or f.kind != "data":
            continue
        n += 1
        if f.wants_ack:
            sizes.append(n)
            n = 0
    return sizes
