"""Reads the simulator's bus capture (pcap, SocketCAN link type) with the
Python standard library only: every frame with its time stamp, as an
independent view of what happened on the bus."""

import struct

LINKTYPE_SOCKETCAN = 227
EFF_FLAG = 0x80000000


class Frame:
    def __init__(self, time_us, identifier, extended, data):
        self.time_us = time_us
        self.id = identifier
        self.extended = extended
        self.data = data

    def __repr__(self):
        return "%d %X%s %s" % (self.time_us, self.id, "x" if self.extended else "", self.data.hex())


def read(path):
    with open(path, "rb") as f:
        blob = f.read()
    magic, = struct.unpack("<I", blob[:4])
    order = "<" if magic == 0xA1B2C3D4 else ">"
    linktype, = struct.unpack(order + "I", blob[20:24])
    if linktype != LINKTYPE_SOCKETCAN:
        raise ValueError("capture of link type %d" % linktype)
    frames = []
    at = 24
    while at + 16 <= len(blob):
        sec, usec, incl, _ = struct.unpack(order + "IIII", blob[at:at + 16])
        if at + 16 + incl > len(blob):
            break  # cut off: the simulator is still writing it
        rec = blob[at + 16:at + 16 + incl]
        at += 16 + incl
        word, = struct.unpack(">I", rec[:4])
        extended = bool(word & EFF_FLAG)
        identifier = word & (0x1FFFFFFF if extended else 0x7FF)
        frames.append(Frame(sec * 1000000 + usec, identifier, extended, rec[8:8 + rec[4]]))
    return frames
