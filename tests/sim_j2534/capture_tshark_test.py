#!/usr/bin/env python3
"""The simulator's capture file, decoded independently by tshark.

A small tester (sim_j2534_driver) drives libzelvorn_j2534sim.so through
dlopen with ZELVORN_SIM_PCAP set; tshark then reassembles ISO-TP and decodes
UDS from the capture, and the messages must be the ones the built-in ECU
answers.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("ZV_BUILD_DIR", "build")
DRIVER = os.path.join(BUILD, "tests", "sim_j2534_driver")
LIBRARY = os.path.abspath(os.path.join(BUILD, "lib", "libzelvorn_j2534sim.so"))
VIN_RECORD = "5a5653494d303030303030303030303031"  # "ZVSIM000000000001"


def tshark_rows(pcap, fields, display_filter):
    args = ["tshark", "-r", pcap, "-d", "can.subdissector,iso15765", "-d", "iso15765.subdissector,uds",
            "-Y", display_filter, "-T", "fields", "-E", "separator=|"]
    for field in fields:
        args += ["-e", field]
    out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=120).stdout
    return [line.split("|") for line in out.splitlines() if line]


@unittest.skipUnless(shutil.which("tshark"), "tshark not installed")
class CaptureDecodedByTshark(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zvsim-pcap.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, ZELVORN_ROOT=self.dir, ZELVORN_SIM_PCAP=os.path.join(self.dir, "bus.pcap"))
        self.env.pop("ZELVORN_SIM_SCENARIO", None)
        self.env.pop("ZELVORN_SIM_BUS", None)

    def run_driver(self, *commands):
        return subprocess.run([DRIVER, LIBRARY, *commands], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def test_reassembled_uds_messages(self):
        result = self.run_driver("uds", "7E0", "7E8", "22F190", "uds", "7E0", "7E8", "22F18C",
                                 "uds", "7E0", "7E8", "1003")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.split("\n")[:4], [
            "response 62F1905A5653494D303030303030303030303031", "response 7F2278",
            "response 62F18C53494D2D30303031", "response 5003003201F4"])
        pcap = self.env["ZELVORN_SIM_PCAP"]

        frames = tshark_rows(pcap, ["can.id", "can.len"], "can")
        self.assertEqual(len(frames), 12)  # 3 + 4 + 3 + 2 frames with the flow controls
        self.assertEqual({row[0] for row in frames}, {"2016", "2024"})

        uds = tshark_rows(pcap, ["can.id", "uds.sid", "uds.reply", "uds.rdbi.data_identifier",
                                 "uds.rdbi.data_record"], "uds")
        self.assertEqual([row[:4] for row in uds], [
            ["2016", "0x22", "0x00", "0xf190"],
            ["2024", "0x22", "0x01", "0xf190"],
            ["2016", "0x22", "0x00", "0xf18c"],
            ["2024", "0x3f", "0x01", ""],      # 7F 22 78: negative response
            ["2024", "0x22", "0x01", "0xf18c"],
            ["2016", "0x10", "0x00", ""],
            ["2024", "0x10", "0x01", ""],
        ])
        self.assertEqual(uds[1][4], VIN_RECORD)  # reassembled from three frames

        pending = tshark_rows(pcap, ["frame.time_relative"], "uds.err.code == 0x78")
        final = tshark_rows(pcap, ["frame.time_relative"], "uds.rdbi.data_identifier == 0xf18c && uds.reply == 1")
        self.assertGreaterEqual(float(final[0][0]) - float(pending[0][0]), 0.150)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
