"""Functional requests after a functional request whose answer broke off,
end to end on the server of this run: an OBD scan on CAN (ISO 15765-2,
requests on 7DF, both servers) and on K-line (KWP2000 in the ISO 14230 and
the ISO 9141-2 form, linkserv_j2534, the ECU an outside peer of the
simulator's K-line endpoint). Each broken answer costs its own request
only: the next request gets the answers of its own ECUs, or its own error.
Every row has a control without the broken request."""

import struct
import unittest

import isotp_session as s
import kline_peer as p
import kline_session as k
import serverharness as h

# ---- ISO 15765-2 --------------------------------------------------------

BROKEN = b"\x22\xF1\x91"  # the engine's answer stops after its first frame
GOOD = b"\x22\xF1\x90"
ENGINE_ANSWER = bytes.fromhex("62F19041")
GEARBOX_ANSWER = bytes.fromhex("62F19042")
GEARBOX_BROKEN_ANSWER = bytes.fromhex("62F19142")


def can_scenario():
    # Ten bytes: a first frame and one consecutive frame, which is lost.
    engine = s.uds_ecu("engine", 0x7E0, 0x7E8, [
        s.service(BROKEN, [b"\x62\xF1\x91" + bytes(range(7))], faults={"lose_frame": 1}),
        s.service(GOOD, [ENGINE_ANSWER]),
    ], functional_id="7DF", padding="AA")
    gearbox = s.uds_ecu("gearbox", 0x7E1, 0x7E9, [
        s.service(BROKEN, [GEARBOX_BROKEN_ANSWER]),
        s.service(GOOD, [GEARBOX_ANSWER]),
    ], functional_id="7DF", padding="AA")
    return {"bus": {"bitrate": 500000, "timing": "instant"}, "battery_mv": 12600,
            "ecus": [engine, gearbox]}


ENGINE = s.urid_entry(1, 0x7E0, 0x7E8)
GEARBOX = s.urid_entry(2, 0x7E1, 0x7E9)
# (row, URID entries, numReceiveCycles, what the broken request gives,
# what each later request gives); (error codes, {URID: result}).
CAN_ROWS = [
    ("one ECU, one answer", [ENGINE], 1, ([305], {}), ([], {1: ENGINE_ANSWER})),
    ("one ECU, answers until P2", [ENGINE], -2, ([305], {}), ([], {1: ENGINE_ANSWER})),
    ("two ECUs, answers until P2", [ENGINE, GEARBOX], -2, ([305], {2: GEARBOX_BROKEN_ANSWER}),
     ([], {1: ENGINE_ANSWER, 2: GEARBOX_ANSWER})),
]


class CanFunctionalAfterFailureTest(unittest.TestCase):
    def setUp(self):
        self.s = s.Session(can_scenario())
        self.assertEqual(self.s.open_link(0).code, 0)

    def tearDown(self):
        code = self.s.close()
        self.s.remove()
        self.assertEqual(code, 0, self.s.server.stderr)

    def request(self, data, num_recv):
        before = len(self.s.written_frames())
        got = self.s.cop(0, data, num_recv=num_recv)
        self.assertEqual(self.s.written_frames()[before][0], 0x7DF)
        return s.error_codes(got), {m.urid: m.data for m in s.results(got)}

    def run_row(self, entries, num_recv, broken, later, with_broken):
        # N_Cr 300 ms ends the broken answer well inside P2 (500 ms), which
        # keeps a busy machine from cutting the other answers off.
        altl = self.s.read_altl(0)
        altl[s.A163_P2MAX:s.A163_P2MAX + 4] = struct.pack(">I", 5000)
        self.assertEqual(self.s.write_altl(0, altl), [])
        self.assertEqual(self.s.set_single(0, s.CP_CR, 3000), [])
        self.assertEqual(self.s.set_urids(0, entries), [])
        self.assertEqual(self.s.set_single(0, s.CP_REQUEST_ADDR_MODE, 2), [])
        if with_broken:
            self.assertEqual(self.request(BROKEN, num_recv), broken)
        for i in range(3):
            self.assertEqual(self.request(GOOD, num_recv), later, "request %d after" % (i + 1))


def _can_test(row, with_broken):
    return lambda self: self.run_row(*row[1:], with_broken=with_broken)


for _row in CAN_ROWS:
    _name = _row[0].replace(" ", "_").replace(",", "")
    setattr(CanFunctionalAfterFailureTest, "test_after_a_broken_answer_" + _name, _can_test(_row, True))
    setattr(CanFunctionalAfterFailureTest, "test_control_" + _name, _can_test(_row, False))


# ---- K-line ---------------------------------------------------------------

KLINE_LINK = 320
FUNCTIONAL = 2
P2MAX_1S = (10000).to_bytes(4, "big")  # a loaded machine may hold the peer's answer
P1MAX_200MS = (2000).to_bytes(4, "big")
K88_FUNC_TARGET = k.K88 + 6
K88_REQUEST_ADDR_MODE = k.K88 + 18
K88_ISO_FUNC_HEADER = k.K88 + 82
OBD_VARIANT = 2


def _with_sum(data):
    return data + bytes([p.checksum(data)])


class Form:
    """How requests and answers look on the line in one K-line form."""

    def __init__(self, request, answer, key_bytes, init, start):
        self.request, self.answer = request, answer
        self.key_bytes, self.init, self.start = key_bytes, init, start


# ISO 14230 with fast initialisation: functional requests C0+n 33 F1.
ISO14230 = Form(lambda q: _with_sum(bytes([0xC0 | len(q), 0x33, p.TESTER]) + q),
                lambda a: _with_sum(bytes([0x80 | len(a), p.TESTER, p.ECU_ADDRESS]) + a),
                "EF 8F", {}, True)
# ISO 9141-2 (the OBD variant, five-baud initialisation on 33, key bytes
# 08 08): requests 68 6A F1, answers 48 6B and the ECU's address.
ISO9141 = Form(lambda q: _with_sum(b"\x68\x6A\xF1" + q),
               lambda a: _with_sum(b"\x48\x6B" + bytes([p.ECU_ADDRESS]) + a),
               "08 08", {k.K88_INIT: b"\x01", k.K88_VARIANT: bytes([OBD_VARIANT]),
                         K88_FUNC_TARGET: b"\x6A", K88_ISO_FUNC_HEADER: b"\x68"}, False)

PIDS = bytes.fromhex("4100BE1FA813")  # the answer to 01 00


class KLineFunctionalAfterFailureTest(unittest.TestCase):
    FORM = ISO14230

    def setUp(self):
        if h.SERVER != "j2534":
            self.skipTest("K-line runs on linkserv_j2534 only")
        form = self.FORM
        answers = {form.request(b"\x01\x00"): [p.send(form.answer(PIDS))],
                   # The answer breaks off before its checksum.
                   form.request(b"\x01\x01"): [p.send(form.answer(b"\x41\x01\x00\x07\x65\x00")[:-1])]}
        if form.start:
            answers[form.request(b"\x81")] = [p.send(p.START_ANSWER)]
        self.peer = p.Peer(answers)
        self.addCleanup(self.peer.close)
        self.s = k.Session(k.scenario(self.peer.ecu(key_bytes=form.key_bytes, address=0x33)),
                           env=self.peer.env())
        self.peer.join()
        self.addCleanup(self.s.remove)

    def tearDown(self):
        code = self.s.close()
        self.peer.close()
        self.assertEqual(code, 0, self.s.server.stderr)

    def start(self):
        self.assertEqual(self.s.open_link(KLINE_LINK).code, 0)
        changes = {k.A163_P2MAX: P2MAX_1S, k.K88_P1MAX: P1MAX_200MS,
                   K88_REQUEST_ADDR_MODE: bytes([FUNCTIONAL])}
        changes.update(self.FORM.init)
        self.assertEqual(self.s.set_altl(KLINE_LINK, changes), [])
        got = self.s.cop(KLINE_LINK, b"\x81" if self.FORM.start else b"", cop_type=k.STARTCOMM)
        self.assertEqual(k.error_codes(got), [], got)

    def request(self, data):
        got = self.s.cop(KLINE_LINK, data)
        self.assertEqual(self.s.line_writes()[-1], self.FORM.request(data))
        return k.error_codes(got), [m.data for m in k.results(got)]

    def run_requests(self, broken):
        self.start()
        for i in range(broken):
            self.assertEqual(self.request(b"\x01\x01"), ([4402], []), "broken answer %d" % (i + 1))
        for i in range(2):
            self.assertEqual(self.request(b"\x01\x00"), ([], [PIDS]), "whole answer %d" % (i + 1))

    def test_two_broken_answers_in_a_row_each_end_with_their_error(self):
        self.run_requests(2)

    def test_control_without_a_broken_answer(self):
        self.run_requests(0)


class KLine9141FunctionalAfterFailureTest(KLineFunctionalAfterFailureTest):
    FORM = ISO9141


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
