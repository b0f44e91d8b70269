"""Start-up and exit codes of linkserv_j2534."""

import os
import socket
import struct
import time
import unittest

import serverharness as h
import zvclient as zv


def port_taken_lines_of_the_page():
    """The lines docs/linkserv.md shows for a server whose port is taken."""
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "linkserv.md")
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    end = next(i for i, line in enumerate(lines)
               if line.startswith("    ") and "cannot listen on TCP port 4500" in line)
    start = end
    while lines[start - 1].startswith("    "):
        start -= 1
    return [line[4:] for line in lines[start:end + 1]]


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.root = h.Root()

    def tearDown(self):
        self.root.remove()

    def run_server(self, args=(h.DEVICE_NAME,), env=None):
        return h.Server(self.root, args, env).wait()

    def assertExit(self, code, args=(h.DEVICE_NAME,), env=None, debug=None, why=None):
        """The exit code, the debugger line `debug` and, for a failed start,
        the one line on standard error that says why (`why` is a part of it)."""
        server = h.Server(self.root, args, env)
        self.assertEqual(server.wait(), code, server.stderr)
        if debug is not None:
            self.assertIn(debug, self.root.debug_text())
        if why is not None:
            shell = " (exit code %d)" % code if code >= 0 else \
                " (exit code %d, %d in a shell)" % (code, code & 0xFF)
            last = server.stderr.splitlines()[-1]
            self.assertTrue(last.startswith("linkserv_j2534: "), server.stderr)
            self.assertTrue(last.endswith(shell), last)
            self.assertIn(why, last)
        return server

    def test_no_argument_help_or_a_path_exit_4_with_the_reason_and_the_usage(self):
        usage = "usage: linkserv_j2534 DEVICE-NAME"
        cases = [
            ((), "registry key HKLM\\Software\\PassThruSupport.04.04\\ not found",
             "no device name given: J2534 device \"\": registry key"),
            (("--help",), "PassThruSupport.04.04\\--help not found", "--help not found"),
            (("../" + h.DEVICE_NAME,), "refused", 'J2534 device name "../%s" refused' % h.DEVICE_NAME),
        ]
        for args, debug, why in cases:
            with self.subTest(args):
                server = self.assertExit(4, args=args, debug=debug, why=why)
                self.assertIn(usage, server.stderr)

    def test_binding_failures_exit_4_with_a_clear_line(self):
        key = h.DEVICE_KEY + "\\" + h.DEVICE_NAME
        cases = [
            ("value missing", lambda: self.root.zreg("add", key, "/v", "Other", "/d", "x", "/f"),
             "value FunctionLibrary missing or not a string", "FunctionLibrary missing"),
            ("wrong type", lambda: self.root.zreg("add", key, "/v", "FunctionLibrary", "/t",
                                                  "REG_DWORD", "/d", "1", "/f"),
             "value FunctionLibrary missing or not a string", "FunctionLibrary missing"),
            ("not loadable", lambda: self.root.register_device(
                library=os.path.join(self.root.path, "absent.so")), "cannot be loaded",
             "absent.so\" cannot be loaded: "),
            ("relative path", lambda: self.root.register_device(library="libc.so.6"),
             "cannot be loaded", "library path is not absolute: libc.so.6"),
            ("lacks a function", lambda: self.root.register_device(
                library=h.fixture_library("zv_passthru_fixture_noioctl")),
             "J2534 library lacks PassThruIoctl", "does not export every PassThru function (lacks PassThruIoctl)"),
        ]
        for name, prepare, text, why in cases:
            with self.subTest(name):
                self.root.remove()
                self.root = h.Root()
                prepare()
                self.assertExit(4, debug=text, why=why)

    def test_device_names_with_path_parts_are_refused(self):
        self.root.register_device()
        for name in ("../" + h.DEVICE_NAME, "a\\..\\" + h.DEVICE_NAME, "/etc/passwd", "C:x"):
            with self.subTest(name):
                self.assertExit(4, args=(name,), debug='J2534 device name "%s" refused' % name,
                                why='J2534 device name "%s" refused' % name)

    def test_device_that_cannot_be_opened_exits_4(self):
        self.root.register_device(library=h.fixture_library())
        self.assertExit(4, env={"ZV_FIXTURE_OPEN_FAILS": "1"}, debug="PassThruOpen failed",
                        why="PassThruOpen failed with status ")

    def test_port_in_use_exits_minus_7(self):
        self.root.register_device()
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", zv.PORT))
        blocker.listen(1)
        try:
            server = self.assertExit(-7, debug="i2sServerOpen failed: -7",
                                     why="cannot listen on TCP port 4500: Address already in use")
            self.assertIn("socket error:: could not open socket", server.stderr)
            # docs/linkserv.md shows standard error as it is, line for line.
            self.assertEqual(server.stderr.splitlines(), port_taken_lines_of_the_page())
        finally:
            blocker.close()

    def test_client_disconnect_ends_with_0(self):
        self.root.register_device()
        server = h.Server(self.root)
        client = zv.Client()
        client.send(zv.control(zv.LINK_NONE, 6))
        self.assertEqual(client.next_non_log().value, 1)
        client.close()
        self.assertEqual(server.wait(), 0, server.stderr)
        debug = self.root.debug_text()
        for text in ("Waiting for new Connection\n", "Waiting for new client ...\n",
                     "set KeepAlive ON (1, 5, 5)\n", "Client connected.\n"):
            self.assertIn(text, debug)
        self.assertIn("conntected to host=[::1] port=[", server.stdout)

    def test_ipv4_client_reaches_the_ipv6_socket_and_a_second_client_is_refused(self):
        self.root.register_device()
        server = h.Server(self.root)
        client = zv.Client("127.0.0.1")
        client.send(zv.control(zv.LINK_NONE, 7))
        self.assertEqual(client.next_non_log().sub, 7)  # served: the listener is closed now
        for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
            second = socket.socket(family, socket.SOCK_STREAM)
            with self.assertRaises(ConnectionRefusedError):
                second.connect((host, zv.PORT))
            second.close()
        client.close()
        self.assertEqual(server.wait(), 0)
        self.assertIn("host=[::ffff:127.0.0.1]", server.stdout)

    def test_disconnect_in_the_middle_of_a_message_ends_with_0(self):
        self.root.register_device()
        server = h.Server(self.root)
        client = zv.Client()
        client.send_raw(struct.pack(">I", 500) + b"\x06\x00")
        client.send(b"")  # nothing more: the 500-byte body never completes
        client.close()
        self.assertEqual(server.wait(), 0, server.stderr)

    def test_length_above_the_bound_closes_the_connection_and_ends_with_0(self):
        self.root.register_device()
        server = h.Server(self.root)
        client = zv.Client()
        client.send_raw(struct.pack(">I", 0x7FFFFFFF))
        self.assertTrue(client.wait_closed())
        client.close()
        self.assertEqual(server.wait(), 0, server.stderr)
        self.assertIn("Client message length 2147483647 exceeds the limit", self.root.debug_text())


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
