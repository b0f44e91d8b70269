#!/usr/bin/env python3
"""Writes the named seeds of the Vector device-half fuzz target into
fuzz/corpus_vector. First byte: bit 0 interface version 3, bit 1 a CAN FD
data phase. Commands (see vector_fuzz.cpp): 0x00-0x3F an event record
(low bits: 0 raw, 1 received, 2 echo, 3 received on 0x7E8), 0x40|n a frame
of n+1 bytes, 0x80-0x83 the next transmit status, 0x90|k the echo of the
last record sent, 0xA0|k bus parameters, 0xC0|k k*16 ms."""

import os
import struct

V4, V3, FD = 0x00, 0x01, 0x02
RAW, RX, ECHO, RX_ANSWER = 0, 1, 2, 3
EDL, BRS, ESI = 1, 2, 4


def v4_record(mode, tag=0, can_id=0x7E8, flags=0, dlc=8, data=b""):
    """An XLcanRxEvent: tag, channel, size, time stamp, then the message."""
    head = struct.pack("<HHIQ", tag, 0, 112, 1000)
    msg = struct.pack("<IIB7x", can_id, flags, dlc) + bytes(data).ljust(64, b"\x11")
    return bytes([mode]) + head + msg + bytes(16)


def v3_record(mode, tag=1, can_id=0x7E8, flags=0, dlc=8, data=b""):
    """An XLevent: tag, channel, transaction, port, flags, time stamp, message."""
    head = struct.pack("<BBHHBBQ", tag, 0, 0, 0, 0, 0, 1000)
    msg = struct.pack("<IHH", can_id, flags, dlc) + bytes(data).ljust(8, b"\x22") + bytes(16)
    return bytes([mode]) + head + msg


def frame(n):
    return bytes([0x40 | (n - 1)])


def wait(k):
    return bytes([0xC0 | k])


SEEDS = {
    "v4_frame_echo_answer": bytes([V4]) + frame(3) + bytes([0x90]) + v4_record(RX_ANSWER, dlc=8),
    "v4_fd_brs_64": bytes([V4 | FD]) + frame(64) + bytes([0x90]) + v4_record(RX_ANSWER, flags=EDL | BRS, dlc=15)
    + v4_record(RX_ANSWER, flags=EDL | ESI, dlc=9),
    "v4_lengths_beyond_the_frame": bytes([V4]) + v4_record(RX_ANSWER, flags=EDL, dlc=200)
    + v4_record(RX_ANSWER, flags=0, dlc=12) + v4_record(RX_ANSWER, flags=0, dlc=255)
    + v4_record(RX, can_id=0x80000123, flags=EDL, dlc=16),
    "v4_unknown_tags": bytes([V4]) + v4_record(RAW, tag=0x123) + v4_record(RAW, tag=0x440)
    + v4_record(RAW, tag=0xFFFF, dlc=99) + v4_record(RAW, tag=0x404, dlc=15),
    "v4_echo_mutated": bytes([V4]) + frame(12) + bytes([0x91, 0xEE]) + frame(5) + bytes([0x92, 0x03])
    + frame(8) + bytes([0x94]) + wait(63) + wait(63),
    "v4_transmit_refused_then_lost": bytes([V4]) + bytes([0x80, 0x80, 0x82]) + frame(2) + wait(20)
    + wait(40) + frame(3) + bytes([0x81]) + frame(4) + wait(1),
    "v4_rates": bytes([V4]) + frame(8) + bytes([0xA0, 0xA7]) + frame(20) + bytes([0x90, 0xA4, 0xA5]),
    "v3_classic": bytes([V3]) + frame(8) + bytes([0x90]) + v3_record(RX_ANSWER, dlc=0x10F)
    + v3_record(RAW, tag=4) + v3_record(RX_ANSWER, dlc=3),
    "v3_echo_mutated_and_fd_asked": bytes([V3 | FD]) + frame(4) + bytes([0x91, 0x01, 0x09]) + frame(16)
    + bytes([0x93, 0x00, 0xFF, 0x00]) + v3_record(ECHO, dlc=0xFFFF) + bytes([0x83, 0x7F, 0xFF]) + frame(1),
    "truncated_record": bytes([V4]) + bytes([RX_ANSWER]) + struct.pack("<HHIQ", 0x400, 0, 0, 0) + b"\x01",
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus_vector")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(SEEDS), out))


if __name__ == "__main__":
    main()
