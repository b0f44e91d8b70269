"""Reads the simulator's bus capture (pcap, SocketCAN link type) with the
Python standard library only: every frame with its time stamp, as an
independent view of what happened on the bus."""

import os
import shutil
import socket
import struct
import tempfile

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


class Marker:
    """Marks moments on the simulator's own clock: a frame put on the bus
    through its external endpoint (ZELVORN_SIM_BUS) after an event gets a
    stamp in the capture that no frame sent before the event can exceed,
    so the capture is judged against the event on one clock."""

    CAN_FRAME = struct.Struct("=IB3x8s")  # struct can_frame, as the endpoint takes it

    def __init__(self, endpoint):
        self._folder = tempfile.mkdtemp(prefix="zv-mark-")
        self._own = os.path.join(self._folder, "mark.sock")
        self._endpoint = endpoint
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self._own)

    def mark(self, identifier, data=b""):
        self._sock.sendto(self.CAN_FRAME.pack(identifier, len(data), data.ljust(8, b"\0")), self._endpoint)

    def close(self):
        self._sock.close()
        shutil.rmtree(self._folder, True)


def stamp(frames, identifier, data=b""):
    """The time of the first frame with this identifier (and data), or None."""
    return next((f.time_us for f in frames if f.id == identifier and f.data[:len(data)] == data), None)
