"""An ECU's late answer that begins on the bus just before the tester's next
request, on the real server of this run (linkserv_j2534 or linkserv_vector;
ZV_SERVER): it is no answer to that request, however late the device hands
it over.

The simulated device hands the echoes of the tester's frames back in pairs
("echo_order" [1, 0]), holding the first of a pair until the second comes
(or "echo_hold_ms" has passed), and whatever it receives meanwhile waits
behind them. A frame of another link goes out just before the late answer
begins and opens such a pair; the next request closes it. So the device
hands over, in this order: the echo of the request, the echo of the other
frame, and only then the late answer's first (or single) frame, though that
frame was on the bus before the request. The device's time stamps still
tell the bus order.

The ECU drops an answer it has not begun when a new request comes, and
replaces one that is under way: what the request gets must be its own
answer, or an error code when that is lost, never the late one (nor a
late first frame with the consecutive frames of the request's own answer
behind it)."""

import struct
import time
import unittest

import capture
import isotp_session as s
import serverharness as h
import zvclient as zv

ISO, RAW = 1, 322
RAW_MODE = 1               # link flag: the request's first four bytes are the identifier
FINAL = 0
PROGRESS = (201, 202, 203, 204)
P2MAX_1S = 10000

LATE = bytes.fromhex("22FA07")
LATE_ANSWER = bytes.fromhex("62FA07E1") + bytes((i * 13 + 5) & 0xFF for i in range(30))    # FF + 4 CFs
LATE_SHORT = bytes.fromhex("22FA08")
LATE_SHORT_ANSWER = bytes.fromhex("62FA08E1AA")                                            # a single frame
NEXT = bytes.fromhex("220102")
NEXT_ANSWER = bytes.fromhex("620102E1") + bytes((i * 7 + 3) & 0xFF for i in range(36))     # FF + 5 CFs
OTHER_FRAME = bytes.fromhex("00000300AABB")    # raw CAN 300 AA BB, expecting nothing

LATE_MS = 1400    # after its request, 400 ms past P2max
HOLD_MS = 200     # the pair's hold: the other frame and the request fall within it
# The other frame and the next request, before and after the late answer's
# first frame, as far from it as the hold allows, so that neither the
# client's nor the server's timing can move them across it.
OTHER_BEFORE_S = 0.070
NEXT_AFTER_S = 0.070
NEXT_FRAME = bytes([len(NEXT)]) + NEXT


def scenario():
    services = [s.service(LATE, [{"data": s.hexs(LATE_ANSWER), "delay_ms": LATE_MS}]),
                s.service(LATE_SHORT, [{"data": s.hexs(LATE_SHORT_ANSWER), "delay_ms": LATE_MS}]),
                s.service(NEXT, [NEXT_ANSWER])]
    gateway = s.uds_ecu("gateway", 0x7E1, 0x7E9, services, block_size=4, stmin=1)
    device = {"echo_order": [1, 0], "echo_hold_ms": HOLD_MS}
    return {"bus": {"bitrate": 500000, "timing": "timed"}, "ecus": [gateway],
            "device": dict(device), "xl_device": dict(device)}


def read_order(session):
    """("echo" or "frame", identifier, data) of every frame the server read
    from the device, in the order it read them."""
    order = []
    for call in session.trace():
        name = call.get("call")
        if name == "PassThruReadMsgs":
            for msg in call.get("msgs", []):
                data = bytes.fromhex(msg["data"])
                if msg.get("protocol") == 5:
                    kind = "echo" if msg.get("rx_status", 0) & 1 else "frame"
                    order.append((kind, int.from_bytes(data[:4], "big"), data[4:]))
        elif name == "xlCanReceive" and call.get("tag") in (0x400, 0x404):
            order.append(("echo" if call["tag"] == 0x404 else "frame", call["id"] & 0x1FFFFFFF,
                          bytes.fromhex(call["data"])))
        elif name == "xlReceive" and call.get("tag") == 1:
            order.append(("echo" if call.get("flags", 0) & 0x40 else "frame", call["id"] & 0x1FFFFFFF,
                          bytes.fromhex(call["data"])))
    return order


class AnswerBeforeRequestTest(unittest.TestCase):
    def setUp(self):
        self.s = s.Session(scenario(), pcap=True)
        self.addCleanup(self.s.remove)
        self.addCleanup(self.end)
        self.assertEqual(self.s.open_link(ISO).code, 0)
        self.assertEqual(self.s.set_urids(ISO, [s.urid_entry(0x21, 0x7E1, 0x7E9)]), [])
        altl = self.s.read_altl(ISO)
        altl[s.A163_P2MAX:s.A163_P2MAX + 4] = struct.pack(">I", P2MAX_1S)
        self.assertEqual(self.s.write_altl(ISO, altl), [])
        self.assertEqual(self.s.open_link(RAW, flags=RAW_MODE).code, 0)

    def end(self):
        code = self.s.close()
        self.s.close = lambda: 0
        self.assertEqual(code, 0, self.s.server.stderr)

    def assert_handed_over_behind_the_echo(self, late_answer):
        """The case the test is about did happen: on the bus the other frame,
        the late answer's first frame and the request, in this order; the
        device handed the late frame over after the request's echo."""
        self.end()
        bus = capture.read(self.s.pcap_path)

        def first_on_bus(test):
            return next((f.time_us for f in bus if test(f)), None)
        other_at = first_on_bus(lambda f: f.id == 0x300)
        late_at = first_on_bus(lambda f: f.id == 0x7E9 and late_answer[:3] in bytes(f.data[:5]))
        next_at = first_on_bus(lambda f: f.id == 0x7E1 and bytes(f.data[:4]) == NEXT_FRAME)
        self.assertTrue(None not in (other_at, late_at, next_at) and other_at < late_at < next_at,
                        (other_at, late_at, next_at))
        order = read_order(self.s)
        echo = order.index(("echo", 0x7E1, NEXT_FRAME.ljust(8, b"\xAA")))
        late = next(i for i, (kind, ident, data) in enumerate(order)
                    if kind == "frame" and ident == 0x7E9 and late_answer[:3] in data[:5])
        self.assertLess(echo, late, order)

    def start(self, link, data, num_recv=1):
        hcop = self.s.next_hcop()
        self.s.client.send(zv.comprimitive(link, hcop, data=data, num_recv=num_recv,
                                           expected=[zv.expected_response(0, 1)]))
        return hcop

    def collect(self, got, *hcops, timeout=10.0):
        """Every message of these ComPrimitives (into `got`, by hCop) up to
        the last one's final acknowledgement."""
        for hcop in hcops:
            got.setdefault(hcop, [])
        ended = {h_ for h_ in got if any(m.kind == zv.ACK and m.code == FINAL for m in got[h_])}

        def take(m):
            if m.kind in (zv.ACK, zv.RESULT) and m.hcop in got:
                got[m.hcop].append(m)
                if m.kind == zv.ACK and m.code == FINAL:
                    ended.add(m.hcop)
            return all(h_ in ended for h_ in hcops)
        self.s.client.recv_until(take, timeout=timeout)

    @staticmethod
    def codes(messages):
        return [m.code for m in messages if m.kind == zv.ACK]

    def wait_until(self, at):
        delay = at - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def late_answer_before(self, late_request, late_answer):
        got = {}
        sent = time.monotonic()
        late = self.start(ISO, late_request)
        # It ends with P2max; its answer comes 400 ms later.
        self.collect(got, late)
        self.assertEqual(s.results(got[late]), [], got[late])
        self.assertIn(307, self.codes(got[late]), got[late])
        due = sent + LATE_MS / 1000
        self.wait_until(due - OTHER_BEFORE_S)
        other = self.start(RAW, OTHER_FRAME, num_recv=0)
        self.wait_until(due + NEXT_AFTER_S)
        following = self.start(ISO, NEXT)
        self.collect(got, other, following)
        self.assertEqual(self.codes(got[other]), [201, FINAL], got[other])
        answers = [m.data for m in s.results(got[following])]
        self.assertFalse([a for a in answers if a[:3] == late_answer[:3]],
                         "the late answer (begun before the request) was taken as its result: %r" % got[following])
        if answers:
            self.assertEqual(answers, [NEXT_ANSWER], got[following])
        else:
            self.assertTrue([c for c in self.codes(got[following]) if c not in PROGRESS + (FINAL,)],
                            got[following])
        # The link goes on: the next request gets its own answer.
        again = self.s.cop(ISO, NEXT)
        self.assertEqual([m.data for m in s.results(again)], [NEXT_ANSWER], again)
        self.assert_handed_over_behind_the_echo(late_answer)

    def test_a_late_first_frame_handed_over_after_the_echo_of_the_next_request(self):
        self.late_answer_before(LATE, LATE_ANSWER)

    def test_a_late_single_frame_handed_over_after_the_echo_of_the_next_request(self):
        self.late_answer_before(LATE_SHORT, LATE_SHORT_ANSWER)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
