"""Raw CAN end to end: single frames sent and received by the raw CAN links
of the server of this run (linkserv_j2534 or linkserv_vector) in normal and
raw mode, and a predefined frame sequence whose pauses are checked on the
simulator's capture time stamps."""

import struct
import time
import unittest

import capture
import isotp_session as s
import serverharness as h
import zvclient as zv

RAW = 322
RECORD = 77
SEQUENCE_MODE = 21           # R45 offset of CP_RawSequenceMode
R8 = 45                      # the transport set follows the 45-byte R45
FILLER, FILLER_HANDLING = R8 + 4, R8 + 5


def scenario():
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, [s.service(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"])],
                       functional_id="7DF", padding="AA")
    return {"bus": {"bitrate": 500000, "timing": "timed"}, "battery_mv": 12600, "ecus": [engine]}


def raw_urid(urid, req_id, resp_id, req_format=0, resp_format=0, req_addr=0, resp_addr=0):
    return (struct.pack(">I", urid) + bytes([req_addr, req_format]) + struct.pack(">I", req_id)
            + bytes([resp_addr, resp_format]) + struct.pack(">I", resp_id))


def records(data):
    out = []
    for at in range(0, len(data), RECORD):
        rec = data[at:at + RECORD]
        n = rec[0] - 13
        stamp, acceptance, ident = struct.unpack(">III", rec[1:13])
        out.append((stamp, acceptance, ident, rec[13:13 + n]))
    return out


class RawCanTest(unittest.TestCase):
    def setUp(self):
        self.s = s.Session(scenario(), pcap=True, trace=True)

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def captured(self):
        code = self.s.close()
        self.assertEqual(code, 0, self.s.server.stderr)
        self.s.close = lambda: 0
        return capture.read(self.s.pcap_path)

    def set_sets(self, link, **offsets):
        altl = self.s.read_altl(link)
        self.assertEqual(len(altl), 53)
        for offset, value in offsets.items():
            altl[int(offset)] = value
        self.assertEqual(self.s.write_altl(link, altl), [])

    def pass_filter(self, link, identifier):
        mask = struct.pack(">I", 0x7FF) + bytes(8)
        pattern = struct.pack(">I", identifier) + bytes(8)
        self.s.client.send(zv.urid_table(link, [zv.urid_entry(1, 0x11, 4, mask + pattern)]))
        self.assertEqual(self.s.client.recv_until(lambda m: m.kind == zv.ACK)[-1].code, 0)

    def test_normal_mode_frame_out_and_answer_as_a_record(self):
        self.assertEqual(self.s.open_link(RAW).code, 0)
        self.assertEqual(self.s.set_urids(RAW, [raw_urid(7, 0x7E0, 0x7E8)]), [])
        got = self.s.cop(RAW, bytes.fromhex("0210030000000000"))
        self.assertEqual(s.error_codes(got), [], got)
        res = s.results(got)
        self.assertEqual(len(res), 1, got)
        self.assertEqual(res[0].urid, 7)
        (stamp, acceptance, ident, data), = records(res[0].data)
        self.assertEqual((acceptance, ident, data), (1, 7, bytes.fromhex("065003003201F4AA")))
        self.assertEqual(res[0].rx_stamp, stamp)
        frames = self.captured()
        self.assertEqual([(f.id, f.data) for f in frames][:2],
                         [(0x7E0, bytes.fromhex("0210030000000000")), (0x7E8, bytes.fromhex("065003003201F4AA"))])

    def test_raw_mode_identifier_padding_and_29_bit(self):
        self.assertEqual(self.s.open_link(RAW, flags=1).code, 0)
        self.set_sets(RAW, **{str(FILLER): 0x55, str(FILLER_HANDLING): 1})
        self.pass_filter(RAW, 0x7E8)
        got = self.s.cop(RAW, bytes.fromhex("000007E0021003"))
        res = s.results(got)
        self.assertEqual(len(res), 1, got)
        (_, _, ident, data), = records(res[0].data)
        self.assertEqual((ident, data), (0x7E8, bytes.fromhex("065003003201F4AA")))
        # Flags bit 2: a 29-bit identifier, kept by the later requests.
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(RAW, hcop, data=bytes.fromhex("18DA10F1AABB"), num_recv=0,
                                           flags=0x04))
        self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0)
        got = self.s.cop(RAW, bytes.fromhex("18DA10F1CC"), num_recv=0)
        self.assertEqual(s.error_codes(got), [], got)
        frames = [(f.id, f.extended, f.data) for f in self.captured() if f.id != 0x7E8]
        self.assertEqual(frames, [(0x7E0, False, bytes.fromhex("0210035555555555")),
                                  (0x18DA10F1, True, bytes.fromhex("AABB555555555555")),
                                  (0x18DA10F1, True, bytes.fromhex("CC55555555555555"))])

    def test_short_requests_send_nothing(self):
        self.assertEqual(self.s.open_link(RAW, flags=1).code, 0)
        got = self.s.cop(RAW, bytes.fromhex("000007E0"), num_recv=0)
        self.assertEqual(s.error_codes(got), [], got)
        self.assertEqual(self.captured(), [])

    def test_requests_longer_than_the_buffer_are_refused(self):
        self.assertEqual(self.s.open_link(RAW, flags=1).code, 0)
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(RAW, hcop, data=bytes(4101), num_recv=0))
        ack = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop)[-1]
        self.assertEqual(ack.code, 302)

    def test_sequence_with_its_pauses(self):
        self.assertEqual(self.s.open_link(RAW + 1).code, 0)
        self.set_sets(RAW + 1, **{str(SEQUENCE_MODE): 1})
        t0 = time.monotonic()
        got = self.s.cop(RAW + 1, bytes.fromhex("01010203"), num_recv=0, timeout=15)
        elapsed = time.monotonic() - t0
        self.assertEqual(s.error_codes(got), [], got)
        frames = self.captured()
        ids = [(f.id, f.data[:5].hex()) for f in frames]
        self.assertEqual(ids, [(0x700, "0104555555")] +
                         [(0x200, d) for d in ("fe2314ff00", "fe2314ff00") * 2 + ("fe2314ff00",)] +
                         [(0x700, "0414ffffff")], ids)
        self.assertEqual([f.data[5:] for f in frames[1:6]], [b"\x55\x55", b"\xAA\xAA"] * 2 + [b"\x55\x55"])
        gaps = [(b.time_us - a.time_us) / 1000.0 for a, b in zip(frames, frames[1:])]
        self.assertTrue(1145 <= gaps[0] <= 1230, gaps)              # after element 1
        for g in gaps[1:5]:
            self.assertTrue(19.5 <= g <= 60, gaps)                  # within the burst
        self.assertTrue(245 <= gaps[5] <= 330, gaps)                # after the burst
        # 1150 ms after the last element the player stops and the
        # ComPrimitive ends.
        self.assertGreater(elapsed, 2.5)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
