"""K-line frames delimited by the line, with an outside K-line ECU that sends
byte by byte with real gaps (the simulator's external K-line endpoint): a
long answer with ordinary gaps between its bytes comes whole; a frame to
another tester answers no request; a broken frame leaves nothing behind for
the next request; a pause is measured between the bytes' line time stamps,
not from the device's hand-over; nothing is ever taken from inside another
frame. Judged by what reaches the client on TCP."""

import unittest

import kline_peer as p
import kline_session as k
import serverharness as h
import test_kline_outside_ecu as o

A2, A3 = bytes.fromhex("6102AA"), bytes.fromhex("6103BB")
# P2max 300 ms: the ECU's answers begin 20 ms after the request, and the
# peer's reaction on a loaded machine stays well inside it.
P2MAX_300MS = (3000).to_bytes(4, "big")


def long_answer(data_bytes):
    """An answer of 61 01 and `data_bytes` bytes with a length byte (80 F1 10 LL ...)."""
    payload = b"\x61\x01" + bytes((i * 7) & 0xFF for i in range(data_bytes))
    head = bytes([0x80, p.TESTER, p.ECU_ADDRESS, len(payload)]) + payload
    return head + bytes([p.checksum(head)]), payload


class FramingTest(o.OutsideEcuTest):
    ANSWERS = {p.request(b"\x21\x02"): [p.send(p.answer(A2))],
               p.request(b"\x21\x03"): [p.send(p.answer(A3))]}

    def start_kline(self, init=None):
        changes = {k.A163_P2MAX: P2MAX_300MS}
        changes.update(init or {})
        return super().start_kline(changes)

    def answer_with(self, request, datagrams):
        self.peer.answers[p.request(request)] = datagrams

    def then_usable(self):
        """The link answers the next requests with their own answers."""
        for q, a in ((b"\x21\x02", A2), (b"\x21\x03", A3)):
            self.assertEqual(self.request(q), ([], [a]), q.hex())


class LongAnswerTest(FramingTest):
    """A frame with a length byte whose bytes come with ordinary gaps takes
    longer on the line than its bytes back to back: it is still one frame."""

    def test_a_long_answer_with_gaps_between_its_bytes_is_taken_whole(self):
        rows = [("100 data bytes 5 ms apart", 100, 5), ("150 bytes 1 ms apart", 144, 1),
                ("back to back", 100, 0), ("255 data bytes 2 ms apart", 253, 2)]
        self.start_kline()
        for name, n, gap in rows:
            with self.subTest(name):
                frame, payload = long_answer(n)
                self.answer_with(b"\x21\x01", [p.send(frame, after_ms=20, gap_ms=gap)])
                self.assertEqual(self.request(b"\x21\x01"), ([], [payload]))
                self.then_usable()


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
