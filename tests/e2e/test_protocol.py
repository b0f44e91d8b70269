"""The client protocol of linkserv_j2534 end to end: framing, the dispatcher,
queue limit, URID tables, control answers and the log switch."""

import struct
import time
import unittest

import serverharness as h
import zvclient as zv


class ProtocolTest(unittest.TestCase):
    def setUp(self):
        self.root = h.Root()
        self.root.register_device()
        self.server = h.Server(self.root)
        self.client = zv.Client()

    def tearDown(self):
        self.client.close()
        code = self.server.wait()
        self.root.remove()
        self.assertEqual(code, 0, self.server.stderr)

    def answer(self, sub, link=zv.LINK_NONE, param=0):
        self.client.send(zv.control(link, sub, param))
        m = self.client.next_non_log()
        self.assertIsNotNone(m)
        self.assertEqual((m.kind, m.link, m.sub), (zv.CONTROL_ANSWER, link, sub))
        return m

    def ack(self):
        m = self.client.next_non_log()
        self.assertIsNotNone(m)
        self.assertEqual(m.kind, zv.ACK, m)
        return m

    def assertNothingPending(self):
        # A control 7 round trip shows that nothing came before its answer.
        self.client.send(zv.control(zv.LINK_NONE, 7))
        m = self.client.next_non_log()
        self.assertEqual((m.kind, m.sub), (zv.CONTROL_ANSWER, 7), m)

    def test_message_split_one_byte_per_send(self):
        data = zv.frame(zv.control(zv.LINK_NONE, 0x0E))
        for i in range(len(data)):
            self.client.send_raw(data[i:i + 1])
            time.sleep(0.002)  # lets the server see each byte on its own
        m = self.client.next_non_log()
        self.assertEqual((m.sub, m.value), (0x0E, 0x1F41))

    def test_several_messages_and_zero_length_frames_in_one_send(self):
        stream = (zv.frame(zv.control(zv.LINK_NONE, 6)) + zv.frame(b"")
                  + zv.frame(zv.control(zv.LINK_NONE, 0x0E)) + zv.frame(b"") + zv.frame(b"")
                  + zv.frame(zv.control(zv.LINK_NONE, 0x10)))
        self.client.send_raw(stream)
        got = [self.client.next_non_log() for _ in range(3)]
        self.assertEqual([(m.sub, m.value) for m in got], [(6, 1), (0x0E, 0x1F41), (0x10, 1)])

    def test_control_answers(self):
        cases = [(5, 12800, 0), (6, 1, 0), (7, 0, 0), (0x0E, 0x1F41, 0), (0x10, 1, 0),
                 (0x80, 0x0D000000, 0x2F0B1100)]
        for sub, value, extra in cases:
            with self.subTest(sub=hex(sub)):
                m = self.answer(sub)
                self.assertEqual((m.value, m.extra), (value, extra))
        self.assertEqual(self.answer(0x0F, link=320).value, 0)
        self.assertEqual(self.answer(0x0F, link=0).value, 1)
        self.assertEqual(self.answer(0x82, param=3).value, 0)
        self.assertEqual(self.answer(0x10).value, 3)
        self.assertEqual(self.answer(0x81, link=0, param=0x1234).value, 29)

    def test_ignored_control_commands_get_no_answer(self):
        for sub in (0, 4, 8, 9, 10, 0x0D, 0x11, 0x7F, 0x84, 0x86):
            self.client.send(zv.control(0, sub))
        self.client.send(zv.control(zv.LINK_NONE, 0x0C))  # concerns a link
        self.client.send(zv.control(447, 5))  # no such link
        self.client.send(struct.pack(">BH", 12, 0))
        self.client.send(struct.pack(">BHB", 77, 0, 0))
        self.assertNothingPending()

    def test_queue_limit_30_refuses_with_code_30_and_its_hcop(self):
        # Link 7 is not open, so nothing runs the queued ComPrimitives.
        for hcop in range(1, 31):
            self.client.send(zv.comprimitive(7, hcop, data=b"\x3e\x00"))
        self.assertNothingPending()
        self.client.send(zv.comprimitive(7, 0xBEEF, data=b"\x3e\x00"))
        m = self.ack()
        self.assertEqual((m.link, m.hcop, m.value, m.code), (7, 0xBEEF, zv.HCOP_NONE, 30))
        # The queued ones are untouched: cancelling the first finds it.
        self.assertEqual(self.answer(0x81, link=7, param=1).value, 0)
        self.client.send(zv.comprimitive(7, 0xCAFE, data=b"\x3e\x00"))
        self.assertNothingPending()

    def test_receive_only_comprimitive_is_started_at_once(self):
        self.client.send(zv.comprimitive(9, 0x51, num_send=0, num_recv=-1))
        m = self.ack()
        self.assertEqual((m.hcop, m.value, m.code), (0x51, zv.HCOP_NONE, 201))
        self.assertEqual(self.answer(0x81, link=9, param=0x51).value, 0)

    def test_urid_tables_and_their_codes(self):
        entries = [zv.urid_entry(1, 0x7E8, 8), zv.urid_entry(2, 0x7E9, 8)]
        self.client.send(zv.urid_table(0, entries))
        self.assertEqual(self.ack().code, 0)
        self.client.send(zv.urid_table(0, [zv.urid_entry(1, 1, 1)], length=40)
                         + bytes(4))
        self.assertEqual(self.ack().code, 3)
        self.client.send(zv.urid_table(200, entries))
        m = self.ack()
        self.assertEqual((m.link, m.hcop, m.value, m.code), (200, zv.HCOP_NONE, zv.HCOP_NONE, 360))
        self.client.send(zv.urid_table(330, entries))  # raw CAN takes tables too
        self.assertEqual(self.ack().code, 0)
        self.assertEqual(self.answer(0x0B, link=0, param=0x7E8).value, 0)
        self.assertEqual(self.answer(0x0B, link=0, param=0x1234).value, 0)
        self.assertEqual(self.answer(0x0C, link=330).value, 0)
        self.assertEqual(self.answer(0x0C, link=200).value, 0)  # other types: nothing, 0

    def test_link_open_and_close(self):
        self.client.send(zv.open_link(0, pin=8, pin2=9, controller=1))
        m = self.ack()
        self.assertEqual((m.link, m.code), (0, 15))  # CAN2 while DoIP is active
        self.client.send(zv.open_link(385))  # reserves nothing
        self.assertEqual(self.ack().code, 0)
        self.client.send(zv.open_link(385))  # already open
        self.assertEqual(self.ack().code, 0)
        self.client.send(zv.close_link(385))
        self.assertEqual(self.ack().code, 0)
        self.client.send(zv.close_link(385))  # closed already
        self.assertEqual(self.ack().code, 0)
        self.client.send(zv.open_link(447))
        self.assertNothingPending()

    def test_can_link_on_the_simulated_device(self):
        if h.device_library() != h.simulator_library():
            self.skipTest("the simulated J2534 device is not built")
        for _ in range(2):  # the second open finds the link open
            self.client.send(zv.open_link(0))
            m = self.ack()
            self.assertEqual((m.link, m.hcop, m.value, m.code), (0, zv.HCOP_NONE, zv.HCOP_NONE, 0))
        self.client.send(zv.open_link(330, flags=1))  # raw CAN in raw mode
        self.assertEqual(self.ack().code, 0)
        self.client.send(zv.urid_table(330, [zv.urid_entry(1, 0x10, 12)]))
        self.assertEqual(self.ack().code, 0)
        for link in (330, 0, 0):
            self.client.send(zv.close_link(link))
            self.assertEqual(self.ack().code, 0)

    def test_malformed_messages_are_refused_with_302(self):
        short_cop = zv.comprimitive(0, 0x42, data=b"\x10\x01")[:29]
        data_beyond = bytearray(zv.comprimitive(0, 0x43, data=b"\x10\x01"))
        data_beyond[21:25] = struct.pack(">I", 0xFFFFFFFF)
        missing_expected = bytearray(zv.comprimitive(0, 0x44, data=b"\x10\x01"))
        missing_expected[29] = 3
        cases = [(short_cop, 0x42), (bytes(data_beyond), 0x43), (bytes(missing_expected), 0x44),
                 (zv.param_command(0, 0x45, 0, b"\x01")[:-1], 0x45),
                 (zv.open_link(0)[:10], zv.HCOP_NONE), (zv.control(0, 0x81)[:6], zv.HCOP_NONE),
                 (zv.urid_table(0, [zv.urid_entry(1, 1, 1)])[:20], zv.HCOP_NONE)]
        for body, hcop in cases:
            with self.subTest(body=body.hex()):
                self.client.send(body)
                m = self.ack()
                self.assertEqual((m.link, m.hcop, m.code), (0, hcop, 302))
        self.client.send(b"\x06\x00")  # too short for a link number: dropped
        self.assertNothingPending()

    def test_log_switch(self):
        self.assertNothingPending()
        self.answer(0x85, param=1)
        self.client.send(zv.control(zv.LINK_NONE, 0x10))
        got = self.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER)
        texts = [m.text for m in got if m.kind == zv.LOG]
        self.assertIn("65535 VCI task indication cmd: 6...", texts)
        self.assertIn("Ignition=1", texts)
        local_now = time.time() + time.localtime().tm_gmtoff
        for m in got:
            if m.kind == zv.LOG:
                self.assertEqual(m.micros % 1000, 0)
                self.assertLess(m.micros, 1000000)
                self.assertLess(abs(m.seconds - local_now), 5)
        self.answer(0x85, param=0)
        self.client.send(zv.control(zv.LINK_NONE, 0x10))
        m = self.client.recv()
        self.assertEqual(m.kind, zv.CONTROL_ANSWER)

    def test_time_synchronisation(self):
        self.answer(0x85, param=1)
        seconds = int(time.time() + time.localtime().tm_gmtoff)
        self.assertEqual(self.answer(0x83, param=seconds & 0xFFFFFFFF).value, 0)
        self.answer(0x85, param=0)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
