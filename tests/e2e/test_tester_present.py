"""Tester present end to end: the server of this run (linkserv_j2534 or
linkserv_vector) keeps UDS sessions of the simulated ECUs alive, shares one functional sender between ISO 15765-2
links of the same grouping key, takes ECU timing from a 50 xx answer and
reports each tester-present failure. The frames are read back from the
simulator's capture."""

import os
import shutil
import struct
import tempfile
import time
import unittest

import capture
import isotp_session as s
import serverharness as h
import zvclient as zv

# Offsets in the A163 part of the combined set of an ISO 15765-2 link.
P2MAX, P2STAR, P3MIN = 0, 8, 20
TP_TIME, TP_HANDLING, TP_REQRSP, TP_MESSAGE, TP_LENGTH = 52, 56, 57, 58, 70
TP_ADDRMODE, TP_SENDTYPE, TP_POS, TP_POS_LENGTH, TP_NEG, TP_NEG_LENGTH = 71, 72, 73, 85, 86, 98
ECU_TIMING_ENABLE, ECU_TIMING_OFFSET, REPEAT_COUNT = 103, 104, 109
TP_GROUPING = 162
STARTCOMM = 1
MARK = 0x123  # the test's marker frames (capture.Marker); no ECU of the scenario takes it


def after(frames, stamp_us):
    """The frames stamped after `stamp_us` (none while it is None)."""
    return [] if stamp_us is None else [f for f in frames if f.time_us > stamp_us]


def scenario(extra_ecus=()):
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, [
        s.service(b"\x10\x03", [b"\x50\x03\x00\x32\x01\xF4"]),
        s.service(b"\x3E\x00", [b"\x7E\x00"]),
        s.service(b"\x3E\x01", []),                  # never answered
        s.service(b"\x3E\x02", [b"\x7E\x09"]),       # not the expected answer
        s.service(b"\x3E\x03", [b"\x7E\x03"]),       # the answer named negative
        s.service(b"\x3E\x80", []),
    ], functional_id="7DF", padding="AA")
    ecus = [engine, *extra_ecus]
    return {"bus": {"bitrate": 500000, "timing": "timed"}, "battery_mv": 12600, "ecus": ecus}


class TesterPresentTest(unittest.TestCase):
    SCENARIO = staticmethod(scenario)

    def setUp(self):
        self.s = s.Session(self.SCENARIO(), pcap=True)

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    # ---- helpers ---------------------------------------------------------
    def open(self, link, grouping=0):
        self.s.client.send(zv.open_link(link, grouping=grouping))
        ack = self.s.client.recv_until(lambda m: m.kind == zv.ACK)[-1]
        self.assertEqual(ack.code, 0)

    def configure(self, link, message, period, fields=()):
        """Writes the link's tester-present fields; `fields` maps offsets
        of the A163 set to (format, value)."""
        altl = self.s.read_altl(link)
        altl[TP_TIME:TP_TIME + 4] = struct.pack(">I", period)
        altl[TP_HANDLING] = 1
        altl[TP_MESSAGE:TP_MESSAGE + 12] = bytes(message).ljust(12, b"\0")
        altl[TP_LENGTH] = len(message)
        for offset, (fmt, value) in dict(fields).items():
            packed = struct.pack(">" + fmt, value)
            altl[offset:offset + len(packed)] = packed
        self.assertEqual(self.s.write_altl(link, altl), [])

    def group_member(self, link, grouping, period):
        self.open(link, grouping)
        self.configure(link, b"\x3E\x80", period, {
            TP_REQRSP: ("B", 0), TP_ADDRMODE: ("B", 1), TP_SENDTYPE: ("B", 0), TP_GROUPING: ("B", 1)})

    def start_comm(self, link):
        got = self.s.cop(link, b"", num_send=0, num_recv=0, cop_type=STARTCOMM)
        self.assertEqual(s.error_codes(got), [], got)

    def link_reports(self, code, timeout=8.0):
        return self.s.client.recv_until(
            lambda m: m.kind == zv.ACK and m.hcop == zv.HCOP_LINK and m.code == code,
            timeout=timeout, keep=lambda m: m.kind == zv.ACK and m.hcop == zv.HCOP_LINK)

    def captured(self):
        """Every frame of the run; the server is stopped first so that the
        capture is complete."""
        code = self.s.close()
        self.assertEqual(code, 0, self.s.server.stderr)
        self.s.close = lambda: 0
        return capture.read(self.s.pcap_path)

    def functional_tester_presents(self):
        return [f for f in self.captured() if f.id == 0x7DF and f.data[:3] == b"\x02\x3E\x80"]

    @staticmethod
    def gaps_ms(frames):
        return [(b.time_us - a.time_us) / 1000.0 for a, b in zip(frames, frames[1:])]

    @classmethod
    def two_period_gaps_ms(cls, frames):
        """The time each frame takes to the one after next: a frame that
        reached the bus late (the server held up) shortens only the gap
        after it, while a second sender would put a frame between two."""
        gaps = cls.gaps_ms(frames)
        return [a + b for a, b in zip(gaps, gaps[1:])]


class GroupTest(TesterPresentTest):
    def setUp(self):
        # A marker on the simulator's bus endpoint stamps each close on the
        # capture's own clock.
        folder = tempfile.mkdtemp(prefix="zv-tp-group-")
        self.addCleanup(shutil.rmtree, folder, True)
        endpoint = os.path.join(folder, "bus.sock")
        self.s = s.Session(self.SCENARIO(), pcap=True, env={"ZELVORN_SIM_BUS": endpoint})
        self.assertTrue(h.wait_until(lambda: os.path.exists(endpoint)), "no bus endpoint")
        self.marker = capture.Marker(endpoint)
        self.addCleanup(self.marker.close)

    def bus_until(self, state, timeout=15.0):
        """Waits, bounded, until the capture written so far shows `state`
        (a function of the functional tester presents and every frame)."""
        def shown():
            bus = capture.read(self.s.pcap_path) if os.path.exists(self.s.pcap_path) else []
            return state([f for f in bus if f.id == 0x7DF and f.data[:3] == b"\x02\x3E\x80"], bus)
        self.assertTrue(h.wait_until(shown, timeout), capture.read(self.s.pcap_path))

    def test_two_links_of_one_key_share_one_sender_with_the_shorter_period(self):
        # A link outside the group keeps the device open after the group's
        # last member closes, so the sender itself must end.
        self.open(2)
        altl = self.s.read_altl(2)
        altl[TP_HANDLING] = 0
        self.assertEqual(self.s.write_altl(2, altl), [])
        self.group_member(0, 0x1234, 1000)   # 100 ms
        self.group_member(1, 0x1234, 3000)   # 300 ms
        self.start_comm(0)
        self.start_comm(1)
        self.bus_until(lambda tp, _: tp and tp[-1].time_us - tp[0].time_us >= 1.15e6)
        self.s.close_link(0)
        self.marker.mark(MARK, b"\x01")
        # The group lives on with link 1's period ...
        self.bus_until(lambda tp, bus: len(after(tp, capture.stamp(bus, MARK, b"\x01"))) >= 3)
        self.s.close_link(1)
        self.marker.mark(MARK, b"\x02")
        time.sleep(0.5)                      # ... and ends with its last member
        bus = self.captured()
        frames = [f for f in bus if f.id == 0x7DF and f.data[:3] == b"\x02\x3E\x80"]
        first_closed, last_closed = capture.stamp(bus, MARK, b"\x01"), capture.stamp(bus, MARK, b"\x02")
        self.assertIsNotNone(last_closed, bus)
        self.assertEqual(frames[0].data, bytes.fromhex("023E80AAAAAAAAAA"))
        t0 = frames[0].time_us
        both = [f for f in frames if f.time_us - t0 < 1.15e6]
        self.assertGreaterEqual(len(both), 8, frames)
        self.assertLessEqual(len(both), 13, frames)
        # One sender: never three requests within two periods.
        self.assertGreaterEqual(min(self.two_period_gaps_ms(both)), 170, frames)
        later = after(frames, first_closed)
        self.assertGreaterEqual(min(self.two_period_gaps_ms(later)), 500, later)
        self.assertEqual(after(frames, last_closed), [], frames)

    def test_links_of_different_keys_or_buses_have_a_sender_each(self):
        self.group_member(0, 0x1234, 1000)
        self.group_member(1, 0x5678, 1000)
        self.start_comm(0)
        self.start_comm(1)
        time.sleep(1.0)
        self.s.close_link(0)
        self.s.close_link(1)
        frames = self.functional_tester_presents()
        # Two senders of 100 ms each: about twice as many requests.
        self.assertGreaterEqual(len(frames), 15, frames)


class EcuTimingTest(TesterPresentTest):
    def test_timing_from_a_session_answer_is_taken_and_reported_once(self):
        self.open(0)
        altl = self.s.read_altl(0)
        altl[TP_HANDLING] = 0
        altl[ECU_TIMING_ENABLE] = 1
        altl[ECU_TIMING_OFFSET:ECU_TIMING_OFFSET + 4] = struct.pack(">I", 1000)
        self.assertEqual(self.s.write_altl(0, altl), [])
        got = self.session_change()
        lists = [m.values for m in got if m.kind == zv.READBACK and m.sub_type == 6]
        self.assertEqual(lists, [[12, 1500, 14, 51000]])
        reports = [m for m in got if m.kind == zv.ACK and m.code == 205]
        self.assertEqual(len(reports), 1)
        self.assertEqual(reports[0].hcop, self.s.hcop)
        self.assertEqual(reports[0].value, 0)
        altl = self.s.read_altl(0)
        self.assertEqual(struct.unpack(">I", altl[P2MAX:P2MAX + 4])[0], 1500)
        self.assertEqual(struct.unpack(">I", altl[P2STAR:P2STAR + 4])[0], 51000)
        # The same answer again changes nothing and reports nothing.
        got = self.session_change()
        self.assertEqual([m for m in got if m.kind == zv.READBACK or getattr(m, "code", None) == 205], [])

    def session_change(self):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(0, hcop, data=b"\x10\x03",
                                           expected=[zv.expected_response(0, 1)]))
        return self.s.client.recv_until(
            lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
            keep=lambda m: m.kind in (zv.ACK, zv.READBACK, zv.RESULT))


def deaf_ecu():
    # Hides the echo of every frame the tester sends it: never confirmed.
    return s.uds_ecu("deaf", 0x7E1, 0x7E9, [s.service(b"\x3E\x00", [b"\x7E\x00"])],
                     faults={"no_echo": -1}, padding="AA")


class FailureTest(TesterPresentTest):
    SCENARIO = staticmethod(lambda: scenario(extra_ecus=[deaf_ecu()]))

    def physical(self, message, fields=()):
        self.open(0)
        base = {TP_REQRSP: ("B", 1), P2MAX: ("I", 2000), REPEAT_COUNT: ("I", 0)}
        base.update(dict(fields))
        self.configure(0, message, 3000, base)

    def test_each_failure_code(self):
        cases = [
            (b"\x3E\x01", {}, 371),                                 # no answer
            (b"\x3E\x02", {TP_POS: ("2s", b"\x7E\x02"), TP_POS_LENGTH: ("B", 2),
                             TP_NEG: ("2s", b"\x7F\x3E"), TP_NEG_LENGTH: ("B", 2)}, 372),
            (b"\x3E\x03", {TP_POS: ("2s", b"\x7E\x02"), TP_POS_LENGTH: ("B", 2),
                             TP_NEG: ("2s", b"\x7E\x03"), TP_NEG_LENGTH: ("B", 2)}, 373),
        ]
        for message, fields, code in cases:
            with self.subTest(code=code):
                self.physical(message, fields)
                self.start_comm(0)
                got = self.link_reports(code)
                self.assertEqual(got[-1].value, 0)
                self.assertEqual([m.code for m in got], [code], got)
                self.s.close_link(0)

    def test_a_request_never_confirmed(self):
        self.physical(b"\x3E\x00")
        self.assertEqual(self.s.set_urids(0, [s.urid_entry(1, 0x7E1, 0x7E9)]), [])
        self.assertEqual(self.s.set_single(0, s.CP_AS, 2000), [])
        self.start_comm(0)
        got = self.link_reports(370)
        self.assertEqual(got[-1].code, 370)

    def test_retries_up_to_the_repetition_limit_before_the_report(self):
        self.physical(b"\x3E\x01", {REPEAT_COUNT: ("I", 2)})
        self.start_comm(0)
        t0 = time.monotonic()
        self.link_reports(371, timeout=10)
        elapsed = time.monotonic() - t0
        self.s.close_link(0)
        frames = [f for f in self.captured() if f.id == 0x7E0 and f.data[:3] == b"\x02\x3E\x01"]
        # The first request and two immediate retries, then the report.
        self.assertEqual(len(frames), 3, frames)
        self.assertLess(elapsed, 3.0)

    def test_a_request_cancelled_behind_the_unanswered_tester_present(self):
        # The request waits while the engine waits 1 s for the tester
        # present's answer, and is cancelled there: it never started, and the
        # tester present's wait still ends with its report.
        self.physical(b"\x3E\x01", {P2MAX: ("I", 10000)})
        self.start_comm(0)
        deadline = time.monotonic() + 10
        while not [f for f in self.s.echoes_read() if f[0] == 0x7E0 and f[1][:3] == b"\x02\x3E\x01"]:
            self.assertLess(time.monotonic(), deadline, "no tester present on the bus")
            time.sleep(0.01)
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(0, hcop, data=b"\x10\x03"))
        self.s.client.send(zv.control(0, 0x81, hcop))
        got = self.link_reports(371)
        self.assertEqual([m.code for m in got], [371], got)
        got = self.s.cop(0, b"\x10\x03")
        self.assertEqual(s.error_codes(got), [], got)
        self.assertEqual([m.data for m in s.results(got)], [b"\x50\x03\x00\x32\x01\xF4"], got)

    def test_message_lengths_above_the_field_are_refused(self):
        self.open(0)
        altl = self.s.read_altl(0)
        altl[TP_LENGTH] = 13
        self.assertEqual(self.s.write_altl(0, altl), [302])
        self.assertEqual(self.s.read_altl(0)[TP_LENGTH], 1)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
