"""Every CAN link type at once on the timed 500 kbit/s bus, with the
simulated device handing echoes back out of write order (mixed_session.py):
every ComPrimitive of every link ends with its final acknowledgement and
the results and acknowledgements it must bring, on the server of this run
(linkserv_j2534 or linkserv_vector; on linkserv_vector with its K-line
links beside the CAN ones)."""

import unittest

import mixed_session as mixed
import serverharness as h

ROUNDS = 8


class MixedSessionTest(unittest.TestCase):
    def test_every_link_type_at_once_with_echoes_out_of_write_order(self):
        session = mixed.MixedSession(echo_order=(1, 0), hold_ms=5)
        self.addCleanup(session.remove)
        try:
            session.set_up()
            done = session.run(ROUNDS, deadline_s=90)
        finally:
            code = session.close()
        self.assertEqual(code, 0)
        expected = {mixed.ISO_A: ROUNDS * 2 + ROUNDS // 2, mixed.ISO_B: ROUNDS * 2,
                    mixed.RAW: ROUNDS * 2, mixed.ISO_CYCLIC: ROUNDS // 3,
                    mixed.TP16: ROUNDS, mixed.TP20: ROUNDS, mixed.BESIDE_CYCLIC: ROUNDS}
        if h.SERVER == "vector":  # the K-line links without a K-line: StartComm and a request each round
            expected.update({mixed.KWP_KLINE: ROUNDS, mixed.KW1281_KLINE: ROUNDS // 2})
        self.assertEqual(done, expected)
        # The switch did what it is for: the server read echoes out of write order.
        self.assertGreater(session.echoes_out_of_order(), 0)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main()
