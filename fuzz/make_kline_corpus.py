#!/usr/bin/env python3
"""Writes the named seeds of the K-line fuzz target (kline_fuzz.cpp) into
fuzz/kline_corpus: scripts of a fast-init KWP2000 session, a five-baud one,
and a KW1281 start with its first block, in the target's operation bytes."""

import os

START, REQUEST, RECEIVED, TIME, ECHO, BAD_ECHO, STOP, COMPLEMENT = range(8)


def received(data, status=0):
    return bytes([RECEIVED | (status << 3), len(data)]) + bytes(data)


def kw_block(block):
    out = b""
    for i, b in enumerate(block):
        out += received([b])
        if i + 1 < len(block):
            out += bytes([ECHO])  # our complement comes back
    return out


seeds = {
    "kwp_fast_init": bytes([0x00, 0, 0, START, ECHO]) + received([], 2)
    + received(bytes.fromhex("83F110C1EF8FC3")) + bytes([REQUEST, 0x1A, 0x90, ECHO])
    + received(bytes.fromhex("82F1105A9068")) + bytes([STOP]),
    "kwp_bad_echo": bytes([0x00, 0, 0, START, BAD_ECHO, TIME, 50, START, ECHO]),
    "kwp_length_byte": bytes([0x00, 0, 0, START, ECHO]) + received(bytes.fromhex("80F1100302C1EF"))
    + bytes([TIME, 40]),
    # A stray byte before a whole answer without address bytes (key bytes
    # 57 8F), a broken frame with the answer straight after it, and a frame
    # to the tester whose last bytes are one, then a cut answer.
    "kwp_stray_before_plain_answer": bytes([0x00, 0, 0, START, ECHO]) + received(bytes.fromhex("83F110C1578F2B"))
    + bytes([REQUEST, 0x21, 0x01, ECHO]) + received(bytes.fromhex("010D6101AA82F1106101E5BBCCDDEE35"))
    + bytes([TIME, 40]),
    "kwp_broken_then_answer": bytes([0x00, 0, 0, START, ECHO]) + received(bytes.fromhex("83F110C1EF8FC3"))
    + bytes([REQUEST, 0x21, 0x02, ECHO])
    + received(bytes.fromhex("83F1106101558BF1106102AA82F1106102E6BBCCEC")) + bytes([TIME, 40]),
    "kwp_tail_then_cut": bytes([0x00, 0, 0, START, ECHO]) + received(bytes.fromhex("83F110C1578F2B"))
    + bytes([REQUEST, 0x21, 0x02, ECHO]) + received(bytes.fromhex("0A6102AABBCC82F1106102E6"))
    + bytes([TIME, 40]) + received(bytes.fromhex("0861020102")) + bytes([TIME, 40]),
    "kw1281_start": bytes([0x01, 0x01, 0x8A, START])
    + kw_block(bytes.fromhex("0F01F630333839303630313843200003")) + bytes([TIME, 60, COMPLEMENT, ECHO]),
    "kw1281_short_block": bytes([0x01, 0x01, 0x8A, START]) + received([0x01]) + received([0x03])
    + bytes([TIME, 200]),
    "kw1281_zero_baud": bytes([0x81, 0x01, 0x8A, START, TIME, 255, TIME, 255]),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kline_corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
