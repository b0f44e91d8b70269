#!/usr/bin/env python3
"""Writes the named seeds of the TP2.0 fuzz target into fuzz/corpus_tp20.
Events (see tp20_fuzz.cpp): 0x00-0x5F a received frame of (event & 0x0F)
bytes, 0x60 confirm, 0x80|k time and a step, 0xA0|k a request, 0xC0 wait
for further responses, 0xE0 disconnect, 0xE1 reset."""

import os

STEP, CONFIRM, WAIT = 0x80, 0x60, 0xC0


def frame(hexbytes):
    b = bytes.fromhex(hexbytes)
    return bytes([len(b)]) + b


def request(k=0):
    return bytes([0xA0 | k])


SEEDS = {
    "short_exchange": bytes([0x0F]) + request() + bytes([STEP, CONFIRM]) + frame("B1")
    + frame("10 00 03 61 01 02") + bytes([STEP, CONFIRM, STEP]),
    "blocks_and_repeat": bytes([0x02]) + request(5) + bytes([STEP, CONFIRM, STEP, CONFIRM]) + frame("B1")
    + bytes([STEP, CONFIRM, STEP, CONFIRM]) + frame("B4") + bytes([STEP, CONFIRM] * 6) + frame("95")
    + bytes([0x9F, STEP]) + frame("B9"),
    "joined_answer": bytes([0x0F]) + request() + bytes([STEP, CONFIRM]) + frame("B1")
    + frame("20 80 0A 61 01 02 03 04") + frame("01 05 06 07 08") + bytes([STEP, CONFIRM])
    + frame("12 09") + bytes([STEP, CONFIRM]) + frame("13 00 03 61 AA BB") + bytes([STEP, CONFIRM, STEP, WAIT])
    + frame("14 00 02 7F 78"),
    "rc78_wrong_sn": bytes([0x0F]) + request() + bytes([STEP, CONFIRM]) + frame("B1")
    + frame("17 00 03 7F 21 78") + bytes([STEP, CONFIRM, STEP]),
    "channel_test_and_disconnect": bytes([0x0F]) + frame("A3") + bytes([STEP, CONFIRM, 0x9F, STEP])
    + frame("A1 0F 8A FF 32 FF") + bytes([0xE0, 0x9F, STEP]) + frame("A8") + bytes([STEP, CONFIRM, STEP, STEP]),
    "ecu_disconnect_mid_answer": bytes([0x0F]) + request() + bytes([STEP, CONFIRM]) + frame("B1")
    + frame("20 01 00 61 01 02 03 04") + frame("A8") + bytes([STEP, CONFIRM, STEP, STEP, 0xE1]),
    "short_frames": bytes([0x00]) + request() + bytes([STEP, CONFIRM]) + frame("90") + frame("B0")
    + frame("10") + frame("10 00") + frame("A1") + bytes([STEP] * 4),
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus_tp20")
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(data)
print("wrote %d seeds to %s" % (len(SEEDS), out))
