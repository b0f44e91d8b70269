"""A client of the protocol-layer server's TCP protocol, written from the
message tables: every message is a 4-byte big-endian length and a body;
all integers are big-endian. Python 3 standard library only."""

import select
import socket
import struct
import time

PORT = 4500

# Client message types
OPEN_LINK, CLOSE_LINK, COP, PARAM, CONTROL, URID_TABLE, IGNORED = 0, 1, 2, 5, 6, 8, 12
# Server message types
RESULT, ACK, READBACK, CONTROL_ANSWER, LOG = 3, 4, 5, 7, 9

HCOP_NONE = 0xFFFFFFFF
HCOP_LINK = 0xFFFFFFFE
LINK_NONE = 0xFFFF


def frame(body):
    return struct.pack(">I", len(body)) + bytes(body)


# ---- builders -------------------------------------------------------------

def open_link(link, pin=6, pin2=14, flags=0, controller=0, reserved=0, grouping=0):
    return struct.pack(">BHBBBBII", OPEN_LINK, link, pin, pin2, flags, controller,
                       reserved, grouping)


def close_link(link):
    return struct.pack(">BH", CLOSE_LINK, link)


def control(link, sub, param=0, param2=0):
    return struct.pack(">BHBII", CONTROL, link, sub, param, param2)


def urid_entry(kind, urid, value, protocol=b""):
    protocol = bytes(protocol).ljust(24, b"\0")[:24]
    return struct.pack(">III", kind, urid, value) + protocol


def urid_table(link, entries, length=None):
    blob = b"".join(entries)
    return struct.pack(">BHBI", URID_TABLE, link, 0,
                       len(blob) if length is None else length) + blob


def expected_response(kind, acceptance, pairs=(), urids=()):
    out = struct.pack(">BIII", kind, acceptance, len(pairs), len(urids))
    for mask, pattern in pairs:
        out += struct.pack(">BB", mask, pattern)
    for u in urids:
        out += struct.pack(">I", u)
    return out


def comprimitive(link, hcop, data=b"", num_send=1, num_recv=1, cop_type=4, period=0,
                 flags=0, params=b"", expected=()):
    blob = b"".join(expected)
    return (struct.pack(">BHIIiiBBIIB", COP, link, hcop, period, num_send, num_recv, flags,
                        cop_type, len(data), len(params), len(expected))
            + bytes(data) + bytes(params) + blob)


def param_command(link, hcop, sub_type, data=b""):
    return struct.pack(">BHIBHH", PARAM, link, hcop, sub_type, 0, len(data)) + bytes(data)


# ---- decoded server messages ------------------------------------------------

class Message:
    """One server message; `kind` is its type byte, the other attributes
    depend on it."""

    def __init__(self, body):
        self.body = bytes(body)
        self.kind = self.body[0] if self.body else None
        decode = {ACK: self._ack, RESULT: self._result, READBACK: self._readback,
                  CONTROL_ANSWER: self._control, LOG: self._log}.get(self.kind)
        if decode is not None:
            decode()

    def _ack(self):
        if len(self.body) != 13:
            raise ValueError("acknowledgement of %d bytes" % len(self.body))
        _, self.link, self.hcop, self.value, self.code = struct.unpack(">BHIIH", self.body)

    def _result(self):
        (_, self.link, self.hcop, self.urid, self.acceptance, self.tx_stamp, self.rx_stamp,
         _, self.protocol_count) = struct.unpack(">BHIIIIIBB", self.body[:25])
        self.protocol = self.body[25:29]
        self.extra_valid, self.extra = self.body[29], self.body[30]
        (n,) = struct.unpack(">I", self.body[31:35])
        self.data = self.body[35:35 + n]

    def _readback(self):
        _, self.link, self.hcop, self.sub_type, n = struct.unpack(">BHIBI", self.body[:12])
        self.data = self.body[12:12 + n]
        if self.sub_type == 6:
            self.values = list(struct.unpack(">%dI" % (n // 4), self.data))

    def _control(self):
        if len(self.body) != 12:
            raise ValueError("control answer of %d bytes" % len(self.body))
        _, self.link, self.sub, self.value, self.extra = struct.unpack(">BHBII", self.body)

    def _log(self):
        _, _, self.seconds, self.micros = struct.unpack(">BBII", self.body[:10])
        self.text = self.body[10:-1].decode("latin-1")
        if self.body[-1:] != b"\0":
            raise ValueError("log line without its NUL")

    def __repr__(self):
        if self.kind == ACK:
            return ("ACK link=%d hCop=0x%08X value=0x%08X code=%d"
                    % (self.link, self.hcop, self.value, self.code))
        if self.kind == CONTROL_ANSWER:
            return ("CONTROL link=0x%04X sub=0x%02X value=0x%08X extra=0x%08X"
                    % (self.link, self.sub, self.value, self.extra))
        if self.kind == LOG:
            return "LOG %r" % self.text
        if self.kind == RESULT:
            return ("RESULT link=%d hCop=0x%08X urid=0x%08X acceptance=%d data=%s"
                    % (self.link, self.hcop, self.urid, self.acceptance, self.data.hex()))
        if self.kind == READBACK:
            return "READBACK link=%d sub=%d data=%s" % (self.link, self.sub_type, self.data.hex())
        return "MESSAGE %s" % self.body.hex()


class Client:
    def __init__(self, host="::1", port=PORT, timeout=60.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        deadline = time.monotonic() + timeout
        while True:
            self.sock = socket.socket(family, socket.SOCK_STREAM)
            try:
                self.sock.connect((host, port))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buffer = b""

    def close(self):
        self.sock.close()

    def send(self, body):
        self.sock.sendall(frame(body))

    def send_raw(self, data):
        self.sock.sendall(bytes(data))

    def _fill(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("server closed the connection")
        self._buffer += chunk
        return True

    def recv(self, timeout=5.0):
        """The next server message, or None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self._buffer) >= 4:
                (n,) = struct.unpack(">I", self._buffer[:4])
                if len(self._buffer) >= 4 + n:
                    body, self._buffer = self._buffer[4:4 + n], self._buffer[4 + n:]
                    return Message(body)
            left = deadline - time.monotonic()
            if left <= 0 or not self._fill(left):
                return None

    def recv_until(self, predicate, timeout=5.0, keep=None):
        """Messages up to and including the first for which predicate is
        true; `keep` filters what is returned (default: all)."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            m = self.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                raise TimeoutError("no matching message; got %r" % got)
            if keep is None or keep(m) or predicate(m):
                got.append(m)
            if predicate(m):
                return got

    def next_non_log(self, timeout=5.0):
        while True:
            m = self.recv(timeout)
            if m is None or m.kind != LOG:
                return m

    def wait_closed(self, timeout=10.0):
        """True once the server has closed the connection."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self._fill(deadline - time.monotonic())
        except (EOFError, ConnectionResetError):
            return True
        return False
