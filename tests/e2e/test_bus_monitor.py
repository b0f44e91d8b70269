"""The bus monitor end to end: a monitor link of the server of this run
(linkserv_j2534 or linkserv_vector) records the simulated bus while ECUs send periodic traffic and a diagnostic link talks
to an ECU; its records must equal, frame for frame and in order, the
frames of the simulator's capture of the same run."""

import os
import struct
import time
import unittest

import capture
import isotp_session as s
import serverharness as h
import zvclient as zv

MONITOR = 382
STARTCOMM, STOPCOMM = 1, 2
URID_MONITOR = 0xFFFFFFFE


def scenario(traffic, timing="timed", bitrate=500000):
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, [s.service(b"\x22\xF1\x90", [b"\x62\xF1\x90" + bytes(range(17))])],
                       functional_id="7DF", padding="AA")
    return {"bus": {"bitrate": bitrate, "timing": timing}, "battery_mv": 12600, "ecus": [engine],
            "traffic": traffic}


def m418(flush_size=512, period=1000, mask=1, id_mask=0, id_pattern=0, ids=()):
    data = struct.pack(">IIBIIB", flush_size, period, mask, id_mask, id_pattern, len(ids))
    data += b"".join(struct.pack(">I", i) for i in ids)
    return data.ljust(418, b"\0")


def decode_can_records(data):
    """(controller, id, time, flags, data) of each CAN record."""
    out = []
    at = 0
    while at < len(data):
        controller, ident, _, stamp, n, flags = struct.unpack(">BIBIBB", data[at:at + 12])
        out.append((controller, ident, stamp, flags, data[at + 12:at + 12 + n]))
        at += 12 + n
    return out


class MonitorSession:
    def __init__(self, test, traffic, **kw):
        self.t = test
        self.s = s.Session(scenario(traffic, **kw), pcap=True, trace=False)
        self.results = self.s.keep_results(MONITOR)

    def open(self, link=MONITOR):
        ack = self.s.open_link(link)
        self.t.assertEqual(ack.code, 0)

    def settings(self, data, link=MONITOR):
        return self.s.write_altl(link, data)

    def cop(self, cop_type, link=MONITOR, num_recv=0):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(link, hcop, num_send=0, num_recv=num_recv, cop_type=cop_type))
        return hcop

    def collect_until_final(self, hcop, timeout=20.0):
        return self.s.client.recv_until(
            lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0, timeout=timeout,
            keep=lambda m: m.kind in (zv.RESULT, zv.ACK))

    def stop_server(self):
        code = self.s.close()
        self.t.assertEqual(code, 0, self.s.server.stderr)
        self.s.close = lambda: 0
        return capture.read(self.s.pcap_path)

    def done(self):
        self.s.close()
        self.s.remove()


class MonitorTest(unittest.TestCase):
    def session(self, traffic, **kw):
        m = MonitorSession(self, traffic, **kw)
        self.addCleanup(m.done)
        return m

    def run_monitor(self, m, settings, action, until, timeout=30.0):
        """Starts the monitor, runs action, and stops the monitor once its
        records so far satisfy until(records); its results."""
        m.open()
        self.assertEqual(m.settings(settings), [])
        start = m.cop(STARTCOMM)
        m.collect_until_final(start)
        action()
        # Past the deadline the checks that follow tell what is missing.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not until([rec for r in m.results for rec in decode_can_records(r.data)]):
            m.s.client.recv(0.1)
        stop = m.cop(STOPCOMM)
        m.collect_until_final(stop)
        return m.results

    def test_records_equal_the_capture_frame_for_frame(self):
        traffic = [{"name": "wheel", "id": "3A0", "data": "00 00 11 22 33 44 55 66", "period_ms": 5,
                    "count": 150, "counter_bytes": 2},
                   {"name": "body", "id": "18FF1017", "extended": True, "data": "00 AB CD", "period_ms": 7,
                    "count": 100, "counter_bytes": 1}]
        m = self.session(traffic)
        m.s.open_link(0)
        altl = m.s.read_altl(0)
        altl[s.A163_P2MAX:s.A163_P2MAX + 4] = struct.pack(">I", 20000)  # 2 s: a busy machine
        self.assertEqual(m.s.write_altl(0, altl), [])

        def diagnose():
            got = m.s.cop(0, b"\x22\xF1\x90")
            self.assertEqual(s.error_codes(got), [], got)

        # Stopped once the capture holds all of the traffic and the records
        # have come up to its last frame: nothing goes on the bus after that
        # which the monitor could miss.
        def caught_up(recs):
            got = capture.read(m.s.pcap_path) if os.path.exists(m.s.pcap_path) else []
            ended = len([f for f in got if f.id in (0x3A0, 0x18FF1017)]) == sum(t["count"] for t in traffic)
            return ended and bool(recs) and (recs[-1][1], recs[-1][4]) == (got[-1].id, got[-1].data)
        results = self.run_monitor(m, m418(period=500), diagnose, caught_up)
        frames = m.stop_server()
        self.assertTrue(results)
        for r in results:
            self.assertEqual(r.urid, URID_MONITOR)
        records = [rec for r in results for rec in decode_can_records(r.data)]
        # Each batch carries the time of its first record.
        for r in results:
            self.assertEqual(r.rx_stamp, decode_can_records(r.data)[0][2])
        seen = [(ident, bool(flags & 0x20), data) for _, ident, _, flags, data in records]
        on_bus = [(f.id, f.extended, f.data) for f in frames]
        # The traffic began before the monitor started: from the first
        # recorded frame on, every frame of the capture is recorded, in order.
        first = on_bus.index(seen[0])
        self.assertEqual(seen, on_bus[first:])
        # Direction: the tester's frames are the ones without the received flag.
        sent = [(i, d) for _, i, _, flags, d in records if not flags & 0x10]
        self.assertTrue(sent)
        self.assertTrue(all(i == 0x7E0 for i, _ in sent), sent)
        stamps = [rec[2] for rec in records]
        self.assertEqual(stamps, sorted(stamps))

    def test_identifier_filter_and_status_block(self):
        # Without end, so that a slow start-up still sees every identifier.
        traffic = [{"id": "610", "data": "01", "period_ms": 10},
                   {"id": "5FF", "data": "02", "period_ms": 10},
                   {"id": "6FF", "data": "03", "period_ms": 10}]
        m = self.session(traffic)
        # A few of each passing identifier: the blocked one, sent between
        # them, was on the bus meanwhile.
        def enough(recs):
            return all([rec[1] for rec in recs].count(i) >= 3 for i in (0x610, 0x6FF))
        results = self.run_monitor(m, m418(id_mask=0x700, id_pattern=0x600), lambda: None, enough)
        ids = {rec[1] for r in results for rec in decode_can_records(r.data)}
        self.assertEqual(ids, {0x610, 0x6FF})
        # A ComPrimitive other than start and stop asks for the status block.
        hcop = m.cop(3, num_recv=1)
        got = m.collect_until_final(hcop)
        status = [msg for msg in got if msg.kind == zv.RESULT]
        self.assertEqual(len(status), 1)
        self.assertEqual(len(status[0].data), 38)
        self.assertEqual((status[0].data[0], status[0].data[19]), (0, 1))
        self.assertEqual(status[0].rx_stamp, 0)

    def test_a_monitor_without_settings_records_nothing(self):
        m = self.session([{"id": "123", "data": "01", "period_ms": 5, "count": 50}])
        m.open()
        start = m.cop(STARTCOMM)
        m.collect_until_final(start)
        time.sleep(0.3)
        stop = m.cop(STOPCOMM)
        got = m.collect_until_final(stop)
        self.assertEqual([msg for msg in got if msg.kind == zv.RESULT], [])

    def test_stop_of_a_never_started_monitor_sends_nothing(self):
        m = self.session([])
        m.open()
        stop = m.cop(STOPCOMM)
        got = m.collect_until_final(stop)
        self.assertEqual([msg for msg in got if msg.kind == zv.RESULT], [])

    def test_identifier_count_above_the_list_is_refused(self):
        m = self.session([])
        m.open()
        bad = bytearray(m418(ids=range(100)))
        bad[17] = 101
        self.assertEqual(m.settings(bytes(bad)), [302])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
