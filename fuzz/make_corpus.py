"""Writes the seed inputs of the fuzz targets: for the engine target
(fuzz/corpus) framed client messages of every type, each preceded by a
read-size byte; for the ISO 15765-2 receive path (fuzz/corpus_iso15765) bus
plays in the record form of iso15765_fuzz.cpp."""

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


def ecu(frame):
    """A frame from the ECU's response identifier."""
    return bytes([len(frame) << 2]) + bytes(frame)


def pause(ms):
    return bytes([2 | (min(ms, 63) << 2)])


def steps(n):
    return bytes([3 | ((n - 1) << 2)])


def vin_cfs(sn_list):
    return b"".join(ecu([0x20 | sn] + [0x41 + sn] * 7) for sn in sn_list)


ISO_SEEDS = {
    "iso_single_frame": b"\x00" + ecu([0x04, 0x62, 0xF1, 0x90, 0x01]),
    "iso_multi_frame": b"\x00" + ecu([0x10, 0x14, 0x62, 0xF1, 0x90, 0x5A, 0x56, 0x53]) + vin_cfs([1, 2]),
    "iso_escape_first_frame": b"\x00" + ecu([0x10, 0x00, 0x00, 0x00, 0x00, 0x14, 0x62, 0xF1]) + vin_cfs([1, 2, 3]),
    "iso_wrong_sequence": b"\x00" + ecu([0x10, 0x14, 0x62, 0xF1, 0x90, 0, 0, 0]) + vin_cfs([2, 1]),
    "iso_lost_consecutive_frame": b"\x00" + ecu([0x10, 0x14, 0x62, 0xF1, 0x90, 0, 0, 0]) + pause(63) + steps(4),
    "iso_pending_then_answer": b"\x00" + ecu([0x03, 0x7F, 0x22, 0x78]) + pause(63) + ecu([0x04, 0x62, 0xF1, 0x90, 0x01]),
    "iso_flow_control_wait_then_go": b"\x01" + ecu([0x31, 0x00, 0x00]) + pause(10) + ecu([0x30, 0x00, 0x00]) + steps(40),
    "iso_flow_control_overflow": b"\x01" + ecu([0x32, 0x00, 0x00]) + steps(8),
    "iso_flow_control_blocks": b"\x01" + ecu([0x30, 0x02, 0x05]) + pause(6) + steps(8) + ecu([0x30, 0x02, 0x7F]) + steps(20),
    "iso_other_identifier": b"\x02" + bytes([1 | (8 << 2), 0x09, 0x04, 0x62, 0xF1, 0x90, 1, 0, 0, 0])
                            + ecu([0x04, 0x62, 0xF1, 0x90, 0x02]) + ecu([0x04, 0x62, 0xF1, 0x90, 0x03]),
    "iso_bad_pci": b"\x00" + ecu([0x40, 1, 2]) + ecu([0x00]) + ecu([]) + ecu([0x08, 1, 2, 3, 4, 5, 6, 7]),
    "iso_consecutive_frame_before_flow_control": b"\x01" + vin_cfs([1]) + ecu([0x30, 0x00, 0x00]) + steps(40),
    "iso_flow_control_among_consecutive_frames": b"\x00" + ecu([0x10, 0x14, 0x62, 0xF1, 0x90, 0, 0, 0])
                                                 + vin_cfs([1]) + ecu([0x30, 0x00, 0x00]) + vin_cfs([2]),
    "iso_short_consecutive_frame": b"\x00" + ecu([0x10, 0x14, 0x62, 0xF1, 0x90, 0, 0, 0]) + ecu([0x21, 1, 2])
                                   + vin_cfs([1, 2]),
}

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for folder, seeds in (("corpus", SEEDS), ("corpus_iso15765", ISO_SEEDS)):
        os.makedirs(os.path.join(here, folder), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(here, folder, name + ".bin"), "wb") as f:
                f.write(data)
