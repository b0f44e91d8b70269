"""Reads the simulator's capture (pcap, SocketCAN link type) and decodes the
TP1.6 frame formats from their description alone: set-up and parameter
frames, data frames with opcode and sequence number, acknowledgements and
the disconnect frame, reassembled into the messages of each direction."""

import struct

LINKTYPE_CAN_SOCKETCAN = 227


def read_frames(path):
    """(time in seconds, identifier, data) of every frame in the capture."""
    with open(path, "rb") as f:
        blob = f.read()
    magic, _, _, _, _, _, linktype = struct.unpack_from("<IHHiIII", blob, 0)
    if magic != 0xA1B2C3D4:
        raise ValueError("not a little-endian microsecond pcap file")
    if linktype != LINKTYPE_CAN_SOCKETCAN:
        raise ValueError("link type %d is not SocketCAN" % linktype)
    frames = []
    at = 24
    while at + 16 <= len(blob):
        sec, usec, incl, _ = struct.unpack_from("<IIII", blob, at)
        at += 16
        record = blob[at:at + incl]
        at += incl
        can_id, length = struct.unpack_from(">IB", record, 0)
        frames.append((sec + usec / 1e6, can_id & 0x1FFFFFFF, bytes(record[8:8 + length])))
    return frames


def kind(data):
    """A name for the frame's format."""
    b0 = data[0]
    if b0 == 0xA8 and len(data) == 1:
        return "disconnect"
    if b0 == 0xA0:
        return "parameters"
    if b0 == 0xA1:
        return "parameters-answer"
    if b0 >> 4 == 0xB:
        return "ack"
    if b0 >> 4 == 0x9:
        return "not-ready"
    if b0 >> 4 <= 3:
        return "data"
    return "other"


class Message:
    def __init__(self, identifier):
        self.identifier = identifier
        self.data = b""
        self.sequence = []      # SN of each frame
        self.opcodes = []


def messages(frames, identifier):
    """The data-frame messages sent on `identifier`, each ended by a frame
    with the last-frame bit; 1-byte frames (direction change, keep-alive)
    are not messages."""
    out = []
    current = None
    for _, ident, data in frames:
        if ident != identifier or kind(data) != "data" or len(data) == 1:
            continue
        if current is None:
            current = Message(identifier)
        current.data += data[1:]
        current.sequence.append(data[0] & 0x0F)
        current.opcodes.append(data[0] >> 4)
        if data[0] & 0x10:
            out.append(current)
            current = None
    return out


def kwp_checksum_ok(message):
    return len(message) >= 2 and sum(message[:-1]) & 0xFF == message[-1]


def kwp_body(message):
    """The service bytes of a KWP2000 message (header and checksum off)."""
    fmt = message[0]
    h = 1 + (1 if fmt & 0x3F == 0 else 0) + (2 if fmt >> 6 in (2, 3) else 0)
    n = fmt & 0x3F or message[h - 1]
    return message[h:h + n]


def kw_block_ok(block):
    """A KW1281 block: length byte, counter, title, data, end byte."""
    return len(block) >= 4 and block[0] == len(block) - 1 and block[-1] == 0x03
