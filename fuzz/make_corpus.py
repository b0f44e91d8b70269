"""Writes the seed inputs of the engine fuzz target (fuzz/corpus): framed
client messages of every type, each preceded by a read-size byte."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import zvclient as zv  # noqa: E402


def stream(*bodies):
    data = b"".join(zv.frame(b) for b in bodies)
    out = b""
    for i in range(0, len(data), 40):
        part = data[i:i + 40]
        out += bytes([len(part) - 1]) + part
    return out


SEEDS = {
    "controls": stream(*[zv.control(zv.LINK_NONE, s, 1) for s in (5, 6, 7, 0x0E, 0x10, 0x80, 0x85)]),
    "open_close": stream(zv.open_link(0), zv.open_link(385), zv.close_link(385), zv.close_link(0)),
    "urid": stream(zv.urid_table(0, [zv.urid_entry(1, 0x7E8, 8), zv.urid_entry(2, 1, 4)]),
                   zv.control(0, 0x0B, 0x7E8), zv.control(0, 0x0C)),
    "cops": stream(zv.comprimitive(0, 1, b"\x3e\x00"), zv.comprimitive(0, 2, num_send=-1),
                   zv.comprimitive(0, 3, num_send=0, num_recv=-1),
                   zv.comprimitive(1, 4, expected=[zv.expected_response(0, 1, [(0xFF, 0x7E)], [5])]),
                   zv.control(0, 0x81, 1)),
    "params": stream(zv.param_command(0, 9, 4), zv.param_command(0, 10, 0, bytes(212)),
                     zv.param_command(200, 11, 3, b"\x00\x01")),
    "malformed": stream(b"\x02\x00\x00\x00", b"\x06", zv.comprimitive(0, 5)[:29], b"\x08\x00\x00\x00\xff"),
}

if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(data)
