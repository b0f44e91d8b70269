"""Writes the named seeds of the TP1.6 and KW1281-on-TP1.6 fuzz targets:
command scripts that take each layer through a connection, an exchange and
a clear-down, and variants with the ECU's frames cut, repeated or out of
turn. Commands: see tp16_fuzz_env.cpp."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(*b):
    return bytes([len(b) << 4]) + bytes(b)


TASK, CONFIRM, FETCH, CONNECT, DISCONNECT, RESET, IN_PROCESS, WAIT_NEXT = 0x02, 0x01, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A
LONG_WAIT = 0x33


def request(data):
    return bytes([0x05, len(data)]) + bytes(data)


def step():
    return bytes([TASK, CONFIRM])


SETUP_TP16 = (bytes([CONNECT]) + step() + frame(0x00, 0xD0, 0x40) + step()
              + frame(0xA1, 0x0F, 0x8A, 0xFF, 0x05, 0xFF) + bytes([LONG_WAIT, CONFIRM]) + frame(0xB1)
              + frame(0x10, 0x55, 0x6B, 0x8F) + step() + step() + frame(0xB1) + frame(0x30, 0xFE) + bytes([FETCH]))
ANSWER = bytes([0x84, 0xF1, 0x10, 0x5A, 0x9B, 0x30, 0x33])
ANSWER += bytes([sum(ANSWER) & 0xFF])
EXCHANGE_TP16 = (request([0x1A, 0x9B]) + step() + frame(0xB1) + frame(0x20, *ANSWER[:7])
                 + frame(0x11, *ANSWER[7:]) + step() + bytes([FETCH]))
CLEAR_TP16 = bytes([DISCONNECT, LONG_WAIT, TASK, CONFIRM, FETCH]) + frame(0xA8)

SETUP_KW = (bytes([CONNECT]) + step() + frame(0x00, 0xD0, 0x40) + step()
            + frame(0xA1, 0x0F, 0x8A, 0xFF, 0x05, 0xFF) + bytes([LONG_WAIT, CONFIRM])
            + frame(0x10, 0x55, 0x01, 0x8A) + step() + step()
            + frame(0x20, 0x0F, 0x01, 0xF6, 0x30, 0x31, 0x32) + frame(0x21, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39)
            + frame(0x12, 0x40, 0x03) + step() + bytes([TASK, CONFIRM]) + frame(0xB1)
            + frame(0x10, 0x03, 0x03, 0x09, 0x03) + step() + bytes([FETCH]))
EXCHANGE_KW = (request([0x04]) + step() + frame(0xB1) + frame(0x10, 0x05, 0x05, 0xF5, 0x00, 0x00, 0x03)
               + step() + bytes([FETCH]))
NOACK_KW = request([0x04]) + step() + frame(0xB1) + frame(0x10, 0x04, 0x06, 0x0A, 0x05, 0x03) + step() + step()
CLEAR_KW = bytes([DISCONNECT, LONG_WAIT, TASK, CONFIRM]) + frame(0xB1) + frame(0xA8) + bytes([FETCH])

SEEDS = {
    "tp16": {
        "session": bytes([0x40]) + SETUP_TP16 + EXCHANGE_TP16 + CLEAR_TP16,
        "joined": bytes([0x50]) + SETUP_TP16 + EXCHANGE_TP16 + frame(0x02, *ANSWER[:7]) + frame(0x33, *ANSWER[7:]),
        "short_frames": bytes([0x00]) + SETUP_TP16 + request([0x1A]) + step() + frame(0x20) + frame(0x11) + frame(0x10),
        "ecu_disconnect": bytes([0x40]) + SETUP_TP16 + request([0x1A, 0x9B]) + step() + frame(0xA8) + bytes([FETCH]),
        "refused": bytes([0x00, CONNECT]) + step() + frame(0x00, 0xD6, 0x00) + bytes([LONG_WAIT, LONG_WAIT, FETCH]),
    },
    "tp16kw": {
        "session": bytes([0x05]) + SETUP_KW + EXCHANGE_KW + CLEAR_KW,
        "noack": bytes([0x01]) + SETUP_KW + NOACK_KW + EXCHANGE_KW,
        "idle": bytes([0x21]) + SETUP_KW + bytes([WAIT_NEXT]) + frame(0x10, 0x05, 0x07, 0xF5, 0x00, 0x00, 0x03) + step() + request([0x04]) + bytes([FETCH]),
        "short_block": bytes([0x25]) + SETUP_KW + request([0x04]) + step() + frame(0xB1) + frame(0x10, 0x02) + frame(0x11) + step(),
        "bad_sync": bytes([0x01, CONNECT]) + step() + frame(0x00, 0xD0, 0x40) + step() + frame(0xA1, 0x0F, 0x8A, 0xFF, 0x05, 0xFF) + bytes([LONG_WAIT, CONFIRM]) + frame(0x30, 0x5A, 0x01, 0x8A) + bytes([TASK, TASK, FETCH]),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus_" + target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(data)
