"""A diagnostic session on CAN end to end: the Python client talks to the
real server of this run (linkserv_j2534 over the simulated J2534 device, or
linkserv_vector over the simulated XL library; ZV_SERVER), which runs
ISO 15765-2 to the simulated UDS ECUs. Checks results, acknowledgement codes, the frames the
server wrote (simulator call trace) and, independently, tshark's reading
of the simulator's capture."""

import shutil
import struct
import subprocess
import time
import unittest

import isotp_session as s
import serverharness as h
import zvclient as zv

VIN = b"ZVSIMVIN0000000001"
LONG_ANSWER = bytes([0x62, 0x01, 0x00]) + bytes((i * 7) & 0xFF for i in range(4092))
LONG_REQUEST = bytes([0x2E, 0xF1, 0x90]) + bytes((i * 3) & 0xFF for i in range(4092))


def ecu_services(session_answer):
    return [
        s.service(b"\x10\x03", [session_answer]),
        s.service(b"\x22\xF1\x90", [b"\x62\xF1\x90" + VIN]),
        s.service(b"\x22\x01\x00", [LONG_ANSWER]),
        s.service(b"\x2E\xF1\x90", [b"\x6E\xF1\x90"], prefix=True),
        s.service(b"\x31\x01\xFF\x00", [{"data": "7F 31 78"}, {"data": "71 01 FF 00", "delay_ms": 150}]),
        s.service(b"\x22\xF1\xA0", ["7F 22 21"], times=1),
        s.service(b"\x22\xF1\xA0", ["62 F1 A0 01"]),
        s.service(b"\x3E\x00", ["7E 00"]),
    ]


def scenario(timing="instant", engine_extra=None, extra_ecus=()):
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, ecu_services(b"\x50\x03\x00\x32\x01\xF4"),
                       functional_id="7DF", block_size=2, stmin=1, padding="AA")
    engine.update(engine_extra or {})
    ecus = [engine,
            s.uds_ecu("gearbox", 0x7E1, 0x7E9, ecu_services(b"\x50\x03\x00\x19\x01\xF4"),
                      functional_id="7DF", padding="AA"),
            s.uds_ecu("abs", 0x7E2, 0x7EA, ecu_services(b"\x50\x03\x00\x0A\x00\x64"),
                      functional_id="7DF", padding="AA")]
    ecus.extend(extra_ecus)
    return {"bus": {"bitrate": 500000, "timing": timing}, "battery_mv": 12600, "ecus": ecus}


class IsoTpTest(unittest.TestCase):
    SCENARIO = staticmethod(scenario)
    PCAP = False
    FLAGS = 0

    def setUp(self):
        self.s = s.Session(self.SCENARIO(), pcap=self.PCAP)
        self.assertEqual(self.s.open_link(0, flags=self.FLAGS).code, 0)

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def one_result(self, data, **kw):
        got = self.s.cop(0, data, **kw)
        self.assertEqual(s.error_codes(got), [], got)
        res = s.results(got)
        self.assertEqual(len(res), 1, got)
        return res[0]

    def frames_to(self, identifier):
        return [d for i, d in self.s.written_frames() if i == identifier]


class SessionTest(IsoTpTest):
    def test_single_frame_request_and_answer(self):
        res = self.one_result(b"\x10\x03")
        self.assertEqual(res.data, bytes.fromhex("500300 3201F4"))
        self.assertEqual(self.frames_to(0x7E0)[0], bytes.fromhex("021003AAAAAAAAAA"))
        self.assertEqual(res.protocol, struct.pack(">I", 0x7E8))

    def test_multi_frame_answer_gets_the_testers_flow_control(self):
        res = self.one_result(b"\x22\xF1\x90")
        self.assertEqual(res.data, b"\x62\xF1\x90" + VIN)
        fc = [d for d in self.frames_to(0x7E0) if d[0] >> 4 == 3]
        self.assertEqual(fc, [bytes.fromhex("300F0AAAAAAAAAAA")])  # BS 15, STmin 10 ms

    def test_4095_bytes_both_ways(self):
        res = self.one_result(LONG_REQUEST, timeout=20)
        self.assertEqual(res.data, b"\x6E\xF1\x90")
        sent = self.frames_to(0x7E0)
        self.assertEqual(sent[0][:2], b"\x1F\xFF")
        payload = sent[0][2:] + b"".join(f[1:] for f in sent[1:] if f[0] >> 4 == 2)
        self.assertEqual(payload[:4095], LONG_REQUEST)
        self.assertEqual([f[0] & 0x0F for f in sent[1:6]], [1, 2, 3, 4, 5])
        res = self.one_result(b"\x22\x01\x00", timeout=20)
        self.assertEqual(res.data, LONG_ANSWER)

    def test_tester_block_size_and_stmin(self):
        self.assertEqual(self.s.set_single(0, s.CP_BLOCK_SIZE, 3), [])
        self.assertEqual(self.s.set_single(0, s.CP_STMIN, 0), [])
        res = self.one_result(b"\x22\x01\x00", timeout=20)
        self.assertEqual(res.data, LONG_ANSWER)
        fc = [d for d in self.frames_to(0x7E0) if d[0] >> 4 == 3]
        self.assertEqual(fc[0][:3], bytes.fromhex("300300"))
        # 585 consecutive frames in blocks of 3: one flow control per block.
        self.assertEqual(len(fc), 195)

    def test_tester_stmin_above_127_ms_asks_for_127_ms(self):
        # The flow control's byte says at most 127 ms: a longer STmin must
        # not wrap onto a shorter (or reserved) one. The set keeps its value.
        for value, byte in ((1270, 0x7F), (1280, 0x7F), (2410, 0x7F), (2560, 0x7F)):
            with self.subTest(value=value):
                self.assertEqual(self.s.set_single(0, s.CP_STMIN, value), [])
                self.assertEqual(self.one_result(b"\x22\xF1\x90").data, b"\x62\xF1\x90" + VIN)
                fc = [d for d in self.frames_to(0x7E0) if d[0] >> 4 == 3]
                self.assertEqual(fc[-1][:3], bytes([0x30, 0x0F, byte]))
                altl = self.s.read_altl(0)
                self.assertEqual(struct.unpack_from(">H", altl, 163 + 28)[0], value)

    def test_negative_response_0x78_then_positive(self):
        res = self.one_result(b"\x31\x01\xFF\x00")
        self.assertEqual(res.data, bytes.fromhex("7101FF00"))

    def test_negative_response_0x21_repeats_the_request(self):
        altl = self.s.read_altl(0)
        self.assertEqual(len(altl), 212)
        altl[s.A163_RC21_HANDLING] = 2
        self.assertEqual(self.s.write_altl(0, altl), [])
        res = self.one_result(b"\x22\xF1\xA0")
        self.assertEqual(res.data, bytes.fromhex("62F1A001"))
        self.assertEqual(self.frames_to(0x7E0).count(bytes.fromhex("0322F1A0AAAAAAAA")), 2)

    @h.only("j2534")
    def test_battery_voltage_is_read_at_most_every_200_ms(self):
        def reads():
            return sum(1 for c in self.s.trace()
                       if c.get("call") == "PassThruIoctl" and c.get("ioctl") == "READ_VBATT")
        before = reads()
        t0 = time.monotonic()
        self.assertEqual(self.s.control(5).value, 12600)
        self.assertEqual(self.s.control(5).value, 12600)
        if time.monotonic() - t0 < 0.19:  # both within the cache time
            self.assertEqual(reads(), before + 1)
        time.sleep(0.25)
        self.assertEqual(self.s.control(5).value, 12600)
        self.assertEqual(reads(), before + 2)

    def test_bus_parameters_reach_the_device(self):
        self.assertEqual(self.s.set_phys(0, 250000, 75, 10), [])
        if h.SERVER == "vector":
            # 80 MHz clock, prescaler 4: TSEG1 60 (59 passed), TSEG2 20, SJW 8;
            # without a data-phase rate the data phase runs the same rate
            # (sample point 80, SJW 15: prescaler 8, 32, 8, 6).
            conf = self.s.calls("xlCanFdSetConfiguration")[-1]["conf"]
            self.assertEqual(conf, [250000, 8, 59, 20, 250000, 6, 31, 8, 0, 0])
        else:
            sets = [c["config"] for c in self.s.trace()
                    if c.get("call") == "PassThruIoctl" and c.get("ioctl") == "SET_CONFIG"
                    and c["config"] and c["config"][0]["param"] == "DATA_RATE"]
            self.assertEqual([(p["param"], p["value"]) for p in sets[-1]],
                             [("DATA_RATE", 250000), ("BIT_SAMPLE_POINT", 75), ("SYNC_JUMP_WIDTH", 10)])
        # The bus runs 500000: nothing is heard any more, the request is not confirmed.
        got = self.s.cop(0, b"\x10\x03")
        self.assertIn(310, s.error_codes(got))
        self.assertEqual(self.s.set_phys(0, 500000), [])
        self.one_result(b"\x10\x03")


def phys_set(baudrate, sample_point, sjw, fd_baudrate=0, fd_sample_point=80, fd_sjw=15):
    """The 68-byte physical-layer CAN set of sub-types 1 and 5."""
    data = struct.pack(">BIHHBBB", 0, baudrate, sample_point, sjw, 0, 0, 0).ljust(60, b"\0")
    return data + struct.pack(">IHH", fd_baudrate, fd_sample_point, fd_sjw)


def read_phys(session, link):
    got = session.param(link, 5)
    return bytes(got[-1].data)


def write_phys(session, link, data):
    got = session.param(link, 1, data)
    return [m.code for m in got if m.kind == zv.ACK]


PHYS_DEFAULTS = phys_set(500000, 80, 15)
PHYS_OTHER = phys_set(500000, 75, 10)


class PhysicalSetTest(IsoTpTest):
    """A physical-layer set is stored and read back as sent, also one equal
    to the set the controller runs already (the page's defaults), at every
    point of a link's life."""

    def after_open(self):
        pass

    def after_comprimitives(self):
        self.one_result(b"\x10\x03")
        self.one_result(b"\x22\xF1\x90")

    def after_startcomm(self):
        self.assertEqual(s.error_codes(self.s.cop(0, b"", num_send=0, num_recv=0, cop_type=1)), [])

    def test_a_set_reads_back_as_sent(self):
        # name, what comes before the sets
        moments = [("after the open", self.after_open), ("after ComPrimitives", self.after_comprimitives),
                   ("after a StartComm", self.after_startcomm)]
        # name, the sets sent one after the other (each read back after it)
        orders = [("the defaults", [PHYS_DEFAULTS]),
                  ("the defaults twice", [PHYS_DEFAULTS, PHYS_DEFAULTS]),
                  ("another set, then the defaults", [PHYS_OTHER, PHYS_DEFAULTS])]
        for moment, before in moments:
            for order, sets in orders:
                with self.subTest(moment + ", " + order):
                    self.tearDown()
                    self.setUp()
                    before()
                    for data in sets:
                        self.assertEqual(write_phys(self.s, 0, data), [201, 0])
                        self.assertEqual(read_phys(self.s, 0).hex(), data.hex())
                    # The link still works at that rate.
                    self.one_result(b"\x10\x03")


class FunctionalTest(IsoTpTest):
    def answers(self, entries):
        # Responses are collected until the application timer expires: a
        # generous P2 keeps a busy machine from cutting them off.
        altl = self.s.read_altl(0)
        altl[s.A163_P2MAX:s.A163_P2MAX + 4] = struct.pack(">I", 5000)
        self.assertEqual(self.s.write_altl(0, altl), [])
        self.assertEqual(self.s.set_urids(0, entries), [])
        self.assertEqual(self.s.set_single(0, s.CP_REQUEST_ADDR_MODE, 2), [])
        got = self.s.cop(0, b"\x10\x03", num_recv=-2)
        self.assertEqual(self.frames_to(0x7DF)[-1], bytes.fromhex("021003AAAAAAAAAA"))
        return {m.urid: m.data for m in s.results(got)}

    def test_functional_request_answered_by_two_ecus(self):
        got = self.answers([s.urid_entry(1, 0x7E0, 0x7E8), s.urid_entry(2, 0x7E1, 0x7E9)])
        self.assertEqual(got, {1: bytes.fromhex("5003003201F4"), 2: bytes.fromhex("5003001901F4")})

    def test_urid_table_of_three_entries_gives_three_channels(self):
        got = self.answers([s.urid_entry(1, 0x7E0, 0x7E8), s.urid_entry(2, 0x7E1, 0x7E9),
                            s.urid_entry(3, 0x7E2, 0x7EA)])
        self.assertEqual(sorted(got), [1, 2, 3])
        self.assertEqual(got[3], bytes.fromhex("5003000A0064"))


class FilterModeTest(IsoTpTest):
    FLAGS = 2  # ISO 15765-2 filter mode

    def load_filter(self, identifier):
        # A type-1 entry read as a pass filter on the identifier alone
        # (length word 4: no data bytes compared).
        mask = struct.pack(">I", 0x7FF) + bytes(8)
        pattern = struct.pack(">I", identifier) + bytes(8)
        self.s.client.send(zv.urid_table(0, [zv.urid_entry(1, 0x11, 4, mask + pattern)]))
        ack = self.s.client.recv_until(lambda m: m.kind == zv.ACK)[-1]
        self.assertEqual(ack.code, 0)

    def test_frames_reach_the_layer_through_the_link_filters(self):
        self.load_filter(0x7E8)
        res = self.one_result(b"\x22\xF1\x90")
        self.assertEqual(res.data, b"\x62\xF1\x90" + VIN)

    def test_a_filter_that_does_not_pass_the_answer(self):
        self.load_filter(0x7E9)
        got = self.s.cop(0, b"\x10\x03")
        self.assertEqual(s.results(got), [])
        self.assertEqual(s.error_codes(got), [307])


def fault_ecus():
    return [s.uds_ecu("mute", 0x7E3, 0x7EB, [s.service(b"\x2E\x01", ["6E 01"], prefix=True)],
                      faults={"no_flow_control": True}, padding="AA"),
            s.uds_ecu("lossy", 0x7E4, 0x7EC, [s.service(b"\x22\x01\x00", [LONG_ANSWER],
                                                         faults={"lose_frame": 3})], padding="AA"),
            s.uds_ecu("wrongsn", 0x7E5, 0x7ED, [s.service(b"\x22\x01\x00", [LONG_ANSWER],
                                                          faults={"wrong_sequence": 4})], padding="AA"),
            s.uds_ecu("silent", 0x7E6, 0x7EE, [], unknown_request_nrc=None, padding="AA")]


class TimeoutTest(IsoTpTest):
    SCENARIO = staticmethod(lambda: scenario(extra_ecus=fault_ecus()))

    def on(self, req, resp):
        self.assertEqual(self.s.set_urids(0, [s.urid_entry(9, req, resp)]), [])
        for p, v in ((s.CP_BS, 2000), (s.CP_CR, 2000)):  # 200 ms
            self.assertEqual(self.s.set_single(0, p, v), [])

    def test_no_flow_control_within_n_bs(self):
        self.on(0x7E3, 0x7EB)
        got = self.s.cop(0, b"\x2E\x01" + bytes(20))
        self.assertEqual(s.error_codes(got), [310])
        self.assertEqual(s.results(got), [])

    def test_lost_consecutive_frame_times_out_after_the_request_was_confirmed(self):
        self.on(0x7E4, 0x7EC)
        got = self.s.cop(0, b"\x22\x01\x00")
        self.assertEqual(s.error_codes(got), [305])

    def test_wrong_sequence_number(self):
        self.on(0x7E5, 0x7ED)
        got = self.s.cop(0, b"\x22\x01\x00")
        self.assertEqual(s.error_codes(got), [305])

    def test_no_answer_within_p2(self):
        self.on(0x7E6, 0x7EE)
        got = self.s.cop(0, b"\x10\x03")
        self.assertEqual(s.error_codes(got), [307])
        # The link works on afterwards.
        self.assertEqual(self.s.set_urids(0, [s.urid_entry(1, 0x7E0, 0x7E8)]), [])
        self.one_result(b"\x10\x03")


@unittest.skipIf(shutil.which("tshark") is None, "tshark is not installed")
class CaptureTest(IsoTpTest):
    SCENARIO = staticmethod(lambda: scenario(timing="timed"))
    PCAP = True

    def test_tshark_reassembles_the_uds_messages(self):
        self.one_result(b"\x22\xF1\x90")
        self.one_result(b"\x22\x01\x00", timeout=20)
        self.s.close_link(0)
        code = self.s.close()
        self.assertEqual(code, 0)
        self.s.close = lambda: 0
        out = subprocess.run(
            ["tshark", "-r", self.s.pcap_path, "-d", "can.subdissector,iso15765",
             "-d", "iso15765.subdissector,uds", "-Y", "uds.reply == 1", "-T", "fields",
             "-E", "separator=;", "-e", "can.id", "-e", "uds.sid", "-e", "uds.rdbi.data_identifier",
             "-e", "uds.rdbi.data_record", "-e", "iso15765.reassembled.length"],
            capture_output=True, text=True, check=True).stdout
        answers = {}
        for line in out.splitlines():
            can_id, sid, did, record, length = line.split(";")
            self.assertEqual(int(can_id, 0), 0x7E8)
            answers[int(did, 16)] = (bytes.fromhex(record.replace(":", "")), length)
        self.assertEqual(answers[0xF190], (VIN, str(3 + len(VIN))))
        self.assertEqual(answers[0x0100], (LONG_ANSWER[3:], "4095"))


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
