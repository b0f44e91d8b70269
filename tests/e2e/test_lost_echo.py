"""A frame whose echo never comes (the simulated device's "drop_echo") beside
other links' traffic on the same controller, on the server of this run
(linkserv_j2534 or linkserv_vector): the lost echo costs its own
ComPrimitive its confirmation and nothing else. Another link's long
transfer, hundreds of frames confirmed while the lost one still waits, runs
to its end, and an echo confirms only the frame of its own identifier
format."""

import unittest

import isotp_session as s
import serverharness as h
import zvclient as zv

ISO_A, ISO_B, RAW_11, RAW_29 = 0, 1, 322, 323
RAW_MODE = 1                 # link flag: the request's first four bytes are the identifier
COP_29BIT = 0x04             # ComPrimitive flag: a 29-bit identifier
FINAL = 0
PROGRESS = (201, 202, 203, 204)

LONG_B = bytes.fromhex("2EF1") + bytes((i * 7 + 1) & 0xFF for i in range(1998))    # 2000 bytes
LONG_A = bytes.fromhex("2EF2") + bytes((i * 5 + 3) & 0xFF for i in range(4093))    # 4095 bytes


def scenario(drops):
    uds, svc = s.uds_ecu, s.service
    ecus = [uds("engine", 0x7E0, 0x7E8, [svc(b"\x3E\x00", [b"\x7E\x00"]),
                                         svc("2E F2", ["6E F2"], prefix=True)]),
            uds("gateway", 0x7E1, 0x7E9, [svc("2E F1", ["6E F1"], prefix=True)])]
    device = {"drop_echo": drops}
    return {"bus": {"bitrate": 500000, "timing": "timed"}, "ecus": ecus,
            "device": dict(device), "xl_device": dict(device)}


class LostEchoTest(unittest.TestCase):
    def session(self, drops):
        self.s = s.Session(scenario(drops), trace=False)
        self.addCleanup(self.s.remove)
        self.addCleanup(self.end)

    def end(self):
        code = self.s.close()
        self.assertEqual(code, 0, self.s.server.stderr)

    def iso_links(self, *links):
        for link in links:
            self.assertEqual(self.s.open_link(link).code, 0)
            req, resp = (0x7E0, 0x7E8) if link == ISO_A else (0x7E1, 0x7E9)
            self.assertEqual(self.s.set_urids(link, [s.urid_entry(0x10 + link, req, resp)]), [])
            # The ECUs ask for no separation; without one of its own the
            # tester sends its consecutive frames as fast as the bus takes
            # them, hundreds within the lost echo's bound.
            self.assertEqual(self.s.set_single(link, s.CP_CS, 0), [])

    def raw_links(self, *links):
        for link in links:
            self.assertEqual(self.s.open_link(link, flags=RAW_MODE).code, 0)

    def start(self, link, data, num_recv=1, flags=0):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(link, hcop, data=data, num_recv=num_recv, flags=flags,
                                           expected=[zv.expected_response(0, 1)]))
        return hcop

    def run_together(self, *hcops, timeout=20.0, got=None):
        """Every message of these ComPrimitives up to the last one's final
        acknowledgement, by hCop (after those already in `got`); no link
        report may come meanwhile."""
        got = got or {}
        for hcop in hcops:
            got.setdefault(hcop, [])
        ended = set()

        def take(m):
            if m.kind == zv.ACK and m.hcop == zv.HCOP_LINK:
                self.fail("link %d reported %d" % (m.link, m.code))
            if m.kind in (zv.ACK, zv.RESULT) and m.hcop in got:
                got[m.hcop].append(m)
                if m.kind == zv.ACK and m.code == FINAL:
                    ended.add(m.hcop)
            return len(ended) == len(hcops)
        self.s.client.recv_until(take, timeout=timeout)
        return got

    @staticmethod
    def acks(messages):
        return [m.code for m in messages if m.kind == zv.ACK]

    def assert_done(self, messages, answer):
        self.assertEqual(self.acks(messages), [201, FINAL], messages)
        results = s.results(messages)
        self.assertEqual(len(results), 1, messages)
        self.assertEqual(results[0].data, answer)

    def assert_unconfirmed(self, messages):
        """Its own request was never confirmed: an error code, no result."""
        codes = self.acks(messages)
        self.assertEqual((codes[0], codes[-1]), (201, FINAL), messages)
        self.assertTrue([c for c in codes if c not in PROGRESS + (FINAL,)], messages)
        self.assertEqual(s.results(messages), [], messages)

    def test_a_lost_tester_present_echo_beside_a_long_request_on_another_link(self):
        self.session([{"id": "7E0", "data": "02 3E 00", "count": 1}])
        self.iso_links(ISO_A, ISO_B)
        lost = self.start(ISO_A, b"\x3E\x00")
        long_request = self.start(ISO_B, LONG_B)
        got = self.run_together(lost, long_request)
        self.assert_done(got[long_request], b"\x6E\xF1")
        self.assert_unconfirmed(got[lost])
        # The link whose echo was lost goes on.
        self.assertEqual(s.results(self.s.cop(ISO_A, b"\x3E\x00"))[0].data, b"\x7E\x00")

    def test_a_lost_raw_frame_echo_beside_the_longest_request_on_another_link(self):
        self.session([{"id": "300", "count": 1}])
        self.raw_links(RAW_29)
        self.iso_links(ISO_A)
        lost = self.start(RAW_29, bytes.fromhex("00000300AABB"), num_recv=0)
        # The raw frame is under way before the long request comes.
        taken = self.s.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == lost and m.code == 201,
                                         keep=lambda m: m.kind == zv.ACK and m.hcop == lost)
        long_request = self.start(ISO_A, LONG_A)
        got = self.run_together(lost, long_request, got={lost: taken})
        self.assert_done(got[long_request], b"\x6E\xF2")
        self.assert_unconfirmed(got[lost])

    def test_an_echo_confirms_only_the_frame_of_its_identifier_format(self):
        # The 11-bit frame's echo is lost; the 29-bit frame with the same
        # number and data is confirmed by its own.
        self.session([{"id": "123", "count": 1}])
        self.raw_links(RAW_11, RAW_29)
        short_id = self.start(RAW_11, bytes.fromhex("000001231122"), num_recv=0)
        long_id = self.start(RAW_29, bytes.fromhex("000001231122"), num_recv=0, flags=COP_29BIT)
        got = self.run_together(short_id, long_id)
        self.assertEqual(self.acks(got[long_id]), [201, FINAL], got[long_id])
        self.assert_unconfirmed(got[short_id])


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
