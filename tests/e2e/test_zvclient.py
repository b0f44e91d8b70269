"""The client's own encoders and decoders against hand-written bytes, so
that the end-to-end tests rest on a checked client."""

import os
import tempfile
import unittest

import isotp_session as s
import zvclient as zv


class ClientCodecTest(unittest.TestCase):
    def test_builders(self):
        self.assertEqual(zv.open_link(382, pin=6, pin2=14, flags=4, controller=1, grouping=7),
                         bytes.fromhex("00017e060e0401" "00000000" "00000007"))
        self.assertEqual(zv.close_link(5), bytes.fromhex("010005"))
        self.assertEqual(zv.control(0xFFFF, 0x85, 1), bytes.fromhex("06ffff85" "00000001" "00000000"))
        self.assertEqual(zv.frame(b"\x07"), bytes.fromhex("0000000107"))
        cop = zv.comprimitive(1, 0x11223344, data=b"\x3e\x00", num_send=-1, num_recv=-2,
                              period=10, expected=[zv.expected_response(0, 9, [(0xFF, 0x7E)], [5])])
        self.assertEqual(len(cop), 30 + 2 + 19)
        self.assertEqual(cop[:30].hex(), "020001" "11223344" "0000000a" "ffffffff" "fffffffe"
                         "00" "04" "00000002" "00000000" "01")
        self.assertEqual(zv.param_command(3, 1, 4, b"\xaa"), bytes.fromhex(
            "050003" "00000001" "04" "0000" "0001" "aa"))
        entry = zv.urid_entry(1, 0x100, 4, b"\x01")
        self.assertEqual(len(entry), 36)
        self.assertEqual(zv.urid_table(0, [entry, entry])[:8].hex(), "0800000000000048")

    def test_decoders(self):
        ack = zv.Message(bytes.fromhex("04" "0001" "ffffffff" "ffffffff" "001e"))
        self.assertEqual((ack.kind, ack.link, ack.hcop, ack.code), (4, 1, 0xFFFFFFFF, 30))
        answer = zv.Message(bytes.fromhex("07ffff80" "0d000000" "2f0b1100"))
        self.assertEqual((answer.sub, answer.value, answer.extra), (0x80, 0x0D000000, 0x2F0B1100))
        log = zv.Message(b"\x09\x00" + bytes(8) + b"hello\x00")
        self.assertEqual(log.text, "hello")
        result = zv.Message(bytes.fromhex("03" "0002" "00000005" "00000010" "00000001" "ffffffff"
                                          "00000064" "00" "04" "11223344" "00" "00" "00000002" "beef"))
        self.assertEqual((result.urid, result.acceptance, result.data), (0x10, 1, b"\xbe\xef"))
        values = zv.Message(bytes.fromhex("05" "0001" "ffffffff" "06" "00000008" "0000007e"
                                          "0007a120" "0000"))
        self.assertEqual(values.values, [126, 500000])
        with self.assertRaises(ValueError):
            zv.Message(bytes.fromhex("0400"))



class SimulatorRecordsTest(unittest.TestCase):
    def test_a_trace_line_still_being_written_is_not_read(self):
        """The simulator appends its trace while a test reads it: a last line
        without its end is no record yet."""
        with tempfile.TemporaryDirectory() as tmp:
            holder = type("Holder", (), {})()
            holder.trace_path = os.path.join(tmp, "trace.jsonl")
            with open(holder.trace_path, "w") as f:
                f.write('{"call": "PassThruOpen"}\n{"call": "PassThruConnect"}\n{"call": "PassThr')
            self.assertEqual([c["call"] for c in s.Session.trace(holder)], ["PassThruOpen", "PassThruConnect"])

if __name__ == "__main__":
    unittest.main(verbosity=2)
