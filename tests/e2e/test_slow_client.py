"""A client that stops reading does not stop linkserv_j2534 for good: once
the socket has taken no byte for the send bound (5 s), the server takes its
send-failure path (log, drop, close the client channel) and ends normally.
A client that reads slowly loses nothing."""

import errno
import socket
import struct
import time
import unittest

import serverharness as h
import zvclient as zv

SEND_BOUND_S = 5


def small_client(rcvbuf=4096):
    """A client socket with a small receive buffer, so that the server's
    messages pile up quickly."""
    deadline = time.monotonic() + 10
    while True:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        try:
            sock.connect(("::1", zv.PORT))
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class SlowClientTest(unittest.TestCase):
    def setUp(self):
        self.root = h.Root()
        self.root.register_device()
        self.server = h.Server(self.root)
        self.sock = small_client()

    def tearDown(self):
        self.sock.close()
        if self.server.proc.poll() is None:
            self.server.stop()
        self.root.remove()

    def test_client_that_never_reads_ends_the_server_after_the_bound(self):
        requests = (zv.frame(zv.control(zv.LINK_NONE, 0x85, 1))
                    + zv.frame(zv.control(zv.LINK_NONE, 0x80)) * 20000)
        self.sock.setblocking(False)
        sent = 0
        started = time.monotonic()
        # Send what the connection takes; the server stops reading once it
        # blocks on its own sends.
        while sent < len(requests) and time.monotonic() - started < 3:
            try:
                sent += self.sock.send(requests[sent:sent + 65536])
            except BlockingIOError:
                time.sleep(0.01)
            except OSError as error:
                self.assertIn(error.errno, (errno.EPIPE, errno.ECONNRESET))
                break
        self.assertGreater(sent, 0)
        code = self.server.wait(timeout=SEND_BOUND_S + 25)
        self.assertEqual(code, 0, self.server.stderr)
        self.assertIn("SOCKET ERROR - trying to send", self.server.stdout)

    def test_client_that_reads_slowly_gets_every_answer(self):
        count = 3000
        self.sock.sendall(zv.frame(zv.control(zv.LINK_NONE, 0x85, 1)))
        self.sock.setblocking(False)
        requests = zv.frame(zv.control(zv.LINK_NONE, 0x80)) * count
        sent, data, answers = 0, b"", 0
        deadline = time.monotonic() + 60
        while answers < count + 1 and time.monotonic() < deadline:
            if sent < len(requests):
                try:
                    sent += self.sock.send(requests[sent:sent + 4096])
                except BlockingIOError:
                    pass
            time.sleep(0.005)  # a slow reader: 2 KB now and then
            try:
                data += self.sock.recv(2048)
            except BlockingIOError:
                continue
            while len(data) >= 4 and len(data) >= 4 + struct.unpack(">I", data[:4])[0]:
                n = struct.unpack(">I", data[:4])[0]
                if zv.Message(data[4:4 + n]).kind == zv.CONTROL_ANSWER:
                    answers += 1
                data = data[4 + n:]
        self.assertEqual(answers, count + 1)
        self.sock.close()
        self.assertEqual(self.server.wait(), 0, self.server.stderr)
        self.assertNotIn("SOCKET ERROR", self.server.stdout)


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
