"""linkserv_vector end to end on the simulated XL library: start-up and its
console lines and exit codes, the interface version fallback, CAN FD frames
with bit-rate switch (checked independently by tshark from the capture),
transmit failures, a lost device and malformed event records. The
ISO 15765-2 suite (test_iso15765.py) runs against this server as well."""

import json
import shutil
import struct
import subprocess
import unittest

import isotp_session as s
import serverharness as h
import zvclient as zv

LONG_FD_ANSWER = bytes([0x62, 0x02, 0x00]) + bytes((i * 5) & 0xFF for i in range(297))


def ecu(**extra):
    services = [s.service(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"]),
                s.service(b"\x22\x02\x00", [LONG_FD_ANSWER]),
                s.service(b"\x2E\x02", [b"\x6E\x02"], prefix=True)]
    return s.uds_ecu("engine", 0x7E0, 0x7E8, services, padding="AA", **extra)


def scenario(xl_device=None, timing="instant", fd=False):
    sc = {"bus": {"bitrate": 500000, "timing": timing}, "ecus": [ecu(can_fd=fd)]}
    if fd:
        sc["bus"]["data_bitrate"] = 2000000
    if xl_device is not None:
        sc["xl_device"] = xl_device
    return sc


CHANNELS = [{"name": "LIN 1", "serial": 5, "can": False},
            {"name": "CAN 1", "serial": 7},
            {"name": "CAN 2", "serial": 9}]


@h.only("vector")
class StartupTest(unittest.TestCase):
    def run_server(self, xl_device, args=()):
        root = h.Root()
        try:
            path = root.path + "/scenario.json"
            with open(path, "w") as f:
                json.dump(scenario(xl_device), f)
            server = h.Server(root, args=list(args), env={"ZELVORN_SIM_SCENARIO": path})
            return server.wait(), server.stdout, server.stderr
        finally:
            root.remove()

    def test_no_driver_no_configuration_no_channel_end_with_4(self):
        cases = [
            ("no driver", {"open_driver_status": 18}, (), "can_ifc xlOpenDriver failed:18\n",
             "the XL driver cannot be opened: xlOpenDriver status 18"),
            ("no configuration", {"driver_config_status": 21}, (),
             "can_ifc xlGetDriverConfig failed:21 channelmask:0\n",
             "the XL driver configuration cannot be read: xlGetDriverConfig status 21"),
            ("unknown serial", {"channels": CHANNELS}, ("1234",),
             "can_ifc xlGetDriverConfig failed:0 channelmask:0\n",
             "no Vector device with serial number 1234 has a CAN channel"),
            ("no CAN channel", {"channels": CHANNELS[:1]}, (),
             "can_ifc xlGetDriverConfig failed:0 channelmask:0\n", "no Vector device has a CAN channel"),
            ("serial no number", {}, ("7x",), "can_ifc serial number \"7x\" is no decimal number\n",
             "serial number \"7x\" is no decimal number; usage: linkserv_vector [SERIAL-NUMBER]"),
        ]
        for name, xl, args, line, why in cases:
            with self.subTest(name):
                code, out, err = self.run_server(xl, args)
                self.assertEqual(code, 4)
                self.assertEqual(out, line)
                last = err.splitlines()[-1]
                self.assertTrue(last.startswith("linkserv_vector: " + why), err)
                self.assertTrue(last.endswith(" (exit code 4)"), err)


class VectorSession(unittest.TestCase):
    SCENARIO = staticmethod(scenario)
    ARGS = None
    PCAP = False

    def setUp(self):
        self.s = s.Session(self.SCENARIO(), pcap=self.PCAP, args=self.ARGS)
        self.closed = False

    def tearDown(self):
        if not self.closed:
            self.close()
        self.s.remove()

    def close(self, expected=0):
        self.closed = True
        code = self.s.close()
        self.assertEqual(code, expected, self.s.server.stderr)
        return self.s.server.stdout

    def open_link(self):
        self.assertEqual(self.s.open_link(0).code, 0)

    def one_result(self, data, **kw):
        got = self.s.cop(0, data, **kw)
        self.assertEqual(s.error_codes(got), [], got)
        res = s.results(got)
        self.assertEqual(len(res), 1, got)
        return res[0].data

    def logs(self, data):
        """Runs a ComPrimitive with the client log on; its messages and the
        log lines that came with them."""
        self.s.control(0x85, param=1)
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(0, hcop, data=bytes(data), num_send=1, num_recv=1,
                                           cop_type=4, expected=[zv.expected_response(0, 1)]))
        return self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                        timeout=10)


@h.only("vector")
class SerialNumberTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"channels": CHANNELS}))
    ARGS = ["9"]

    def test_the_channel_of_the_given_device_is_opened(self):
        self.open_link()
        self.assertEqual(self.one_result(b"\x10\x03"), bytes.fromhex("5003003201F4"))
        out = self.close()
        self.assertIn("- OpenPort         : CM=0x4, PH=0x00, PM=0x4, success\n", out)
        self.assertEqual(self.s.calls("xlOpenPort")[0]["app"], "linkserv_vector")


@h.only("vector")
class ConsoleTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"channels": CHANNELS}))

    def test_status_lines_of_a_session(self):
        self.open_link()
        self.one_result(b"\x10\x03")
        self.s.close_link(0)
        out = self.close()
        # Closing the link deactivates the channel, and so does the end of
        # the engine once more.
        self.assertEqual([line for line in out.splitlines() if not line.startswith("conntected to host")], [
            "- OpenPort         : CM=0x2, PH=0x00, PM=0x2, success",
            "xlCanFdSetConfiguration: baudrate=500000,500000, success",
            "ActivateChannel: CM=0x2, success",
            "DeactivateChannel: CM=0x2, success",
            "DeactivateChannel: CM=0x2, success",
        ])
        port = self.s.calls("xlOpenPort")[0]
        self.assertEqual((port["version"], port["queue"], port["bus"], port["mask"]), (4, 0x80000, 1, 2))
        # Engine start: 500 kbit/s in both phases, TSEG1 passed without the
        # synchronisation segment.
        self.assertEqual(self.s.calls("xlCanFdSetConfiguration")[0]["conf"],
                         [500000, 6, 31, 8, 500000, 6, 31, 8, 0, 0])
        self.assertEqual(self.s.calls("xlActivateChannel")[0]["flags"], 8)
        self.assertEqual([c["call"] for c in self.s.trace()][-2:], ["xlClosePort", "xlCloseDriver"])


@h.only("vector")
class RefusedPortTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"open_port_status": 16}))

    def test_the_server_runs_on_and_reports_the_failures(self):
        self.open_link()
        got = self.s.cop(0, b"\x10\x03")
        self.assertEqual(s.results(got), [])
        self.assertNotEqual(s.error_codes(got), [])
        out = self.close()
        self.assertIn("- OpenPort         : CM=0x1, PH=0xFFFFFFFF, PM=0x1, port refused\n", out)
        self.assertIn("xlCanFdSetConfiguration: baudrate=500000,500000, invalid port handle\n", out)


@h.only("vector")
class InterfaceVersion3Test(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"interface_v4": False}))

    def test_classic_frames_and_bit_rate_when_version_4_is_refused(self):
        self.open_link()
        self.assertEqual(self.s.set_single(0, s.CP_CANFD_LENGTH_CODE, 15), [])
        request = b"\x2E\x02" + bytes(range(18))
        self.assertEqual(self.one_result(request), b"\x6E\x02")
        self.assertEqual(self.one_result(b"\x22\x02\x00"), LONG_FD_ANSWER)
        out = self.close()
        self.assertEqual([(c["version"], c["ret"]) for c in self.s.calls("xlOpenPort")], [(4, 117), (3, 0)])
        self.assertIn("xlCanSetChannelBitrate: baudrate=500000, success\n", out)
        self.assertEqual(self.s.calls("xlCanFdSetConfiguration"), [])
        self.assertEqual(self.s.calls("xlCanTransmitEx"), [])
        sent = [c for c in self.s.xl_transmits() if c["id"] == 0x7E0]
        # The CAN FD length code was cleared: a classic first frame and
        # consecutive frames of 8 bytes.
        self.assertEqual(bytes.fromhex(sent[0]["data"])[:2], b"\x10\x14")
        self.assertTrue(all(c["dlc"] == 8 and c["call"] == "xlCanTransmit" for c in sent))


@h.only("vector")
class ExtendedIdentifierTest(VectorSession):
    SCENARIO = staticmethod(lambda: {"bus": {"timing": "instant"}, "ecus": [
        s.uds_ecu("gw", 0x18DA10F1, 0x18DAF110, [s.service(b"\x10\x03", ["50 03"])], padding="AA")]})

    def test_29_bit_identifiers_carry_bit_31(self):
        self.open_link()
        self.assertEqual(self.s.set_urids(0, [s.urid_entry(1, 0x18DA10F1, 0x18DAF110, req_format=0x07,
                                                           resp_format=0x07)]), [])
        self.assertEqual(self.one_result(b"\x10\x03"), b"\x50\x03")
        self.assertEqual(self.s.xl_transmits()[0]["id"], 0x80000000 | 0x18DA10F1)


@h.only("vector")
@unittest.skipIf(shutil.which("tshark") is None, "tshark is not installed")
class CanFdTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario(timing="timed", fd=True))
    PCAP = True

    def tshark(self, *args):
        return subprocess.run(["tshark", "-r", self.s.pcap_path] + list(args),
                              capture_output=True, text=True, check=True).stdout

    def test_fd_frames_with_bit_rate_switch_both_ways(self):
        self.open_link()
        self.assertEqual(self.s.set_phys(0, 500000, fd_baudrate=2000000), [])
        self.assertEqual(self.s.set_single(0, s.CP_CANFD_LENGTH_CODE, 15), [])
        request = b"\x2E\x02" + bytes(range(60))  # 62 bytes: one escape single frame
        self.assertEqual(self.one_result(request), b"\x6E\x02")
        self.assertEqual(self.one_result(b"\x22\x02\x00"), LONG_FD_ANSWER)
        self.s.close_link(0)
        self.close()
        conf = [c["conf"] for c in self.s.calls("xlCanFdSetConfiguration")]
        self.assertEqual(conf[-1], [500000, 6, 31, 8, 2000000, 6, 31, 8, 0, 0])
        first = [c for c in self.s.xl_transmits() if c["id"] == 0x7E0][0]
        self.assertEqual((first["flags"], first["dlc"]), (3, 15))  # EDL and BRS, 64 bytes
        self.assertEqual(bytes.fromhex(first["data"])[:2], b"\x00\x3E")
        # tshark reads every frame of the capture as CAN FD with the bit-rate switch ...
        rows = [line.split(";") for line in self.tshark(
            "-T", "fields", "-E", "separator=;", "-e", "can.id", "-e", "can.len", "-e", "canfd.flags.brs",
            "-e", "data.data").splitlines()]
        self.assertGreater(len(rows), 5)
        for can_id, length, brs, data in rows:
            self.assertEqual(brs, "1", (can_id, length, data))
        request_row = [r for r in rows if int(r[0], 0) == 0x7E0][0]
        self.assertEqual((request_row[1], bytes.fromhex(request_row[3])[:2]), ("64", b"\x00\x3E"))
        answer = [bytes.fromhex(r[3]) for r in rows if int(r[0], 0) == 0x7E8]
        self.assertEqual(answer[1][:3], bytes.fromhex("112C62"))  # first frame of 300 bytes
        self.assertEqual([len(f) for f in answer[2:]], [64, 64, 64, 64])
        # ... and reassembles the UDS answer from the CAN FD frames.
        out = self.tshark("-d", "can.subdissector,iso15765", "-d", "iso15765.subdissector,uds",
                          "-Y", "uds.reply == 1 && uds.sid == 0x22", "-T", "fields", "-E", "separator=;",
                          "-e", "uds.rdbi.data_identifier", "-e", "uds.rdbi.data_record",
                          "-e", "iso15765.reassembled.length")
        did, record, length = out.splitlines()[0].split(";")
        self.assertEqual((int(did, 16), length), (0x0200, "300"))
        self.assertEqual(bytes.fromhex(record.replace(":", "")), LONG_FD_ANSWER[3:])


@h.only("vector")
class TransmitFailureTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"transmit_failures": 3, "transmit_fail_status": 11}))

    def test_a_refused_frame_is_offered_again(self):
        self.open_link()
        got = self.logs(b"\x10\x03")
        texts = [m.text for m in got if m.kind == zv.LOG]
        self.assertEqual(texts.count("xlCanTransmit failed:11"), 3, texts)
        self.assertEqual([m.data for m in s.results(got)], [bytes.fromhex("5003003201F4")])


@h.only("vector")
class DeviceLossTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"lose_device_after": 1}))

    def test_a_lost_device_ends_the_server_with_0(self):
        self.open_link()
        self.assertEqual(self.one_result(b"\x10\x03"), bytes.fromhex("5003003201F4"))
        self.s.control(0x85, param=1)
        self.s.client.send(zv.comprimitive(0, 0x999, data=b"\x10\x03", num_send=1, num_recv=1, cop_type=4,
                                           expected=[zv.expected_response(0, 1)]))
        got = []
        try:
            while True:
                m = self.s.client.recv(10)
                if m is None:
                    break
                got.append(m)
        except (EOFError, ConnectionResetError):
            pass
        texts = [m.text for m in got if m.kind == zv.LOG]
        self.assertIn("xlCanTransmit failed:155", texts)
        self.assertIn("vector device disconnected, exit server", texts)
        # The frame the device did not take is reported neither as sent nor answered.
        self.assertEqual([m for m in got if m.kind == zv.RESULT and m.hcop == 0x999], [])
        self.close(expected=0)
        self.assertEqual([c["call"] for c in self.s.trace()][-2:], ["xlClosePort", "xlCloseDriver"])


@h.only("vector")
class MalformedEventsTest(VectorSession):
    SCENARIO = staticmethod(lambda: scenario({"inject": [
        {"tag": 0x123, "id": "7E8", "dlc": 8},
        {"tag": 0x400, "id": "7E8", "dlc": 200, "flags": 1},
        {"tag": 0x400, "id": "7E8", "dlc": 12, "data": "037E0000"},
        {"tag": 0x404, "id": "7FF", "dlc": 64, "flags": 1},
    ]}))

    def test_records_are_checked_before_use(self):
        self.s.control(0x85, param=1)
        self.open_link()
        got = self.logs(b"\x10\x03")
        self.assertEqual([m.data for m in s.results(got)][-1], bytes.fromhex("5003003201F4"))
        texts = [m.text for m in got if m.kind == zv.LOG]
        self.assertIn("Can1: received frame 0x7e8 with length code 200 dropped", texts)
        self.assertIn("Can1: received frame 0x7ff with length code 64 dropped", texts)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
