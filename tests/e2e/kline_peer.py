"""A K-line ECU outside the simulator: a peer of its external K-line
endpoint (ZELVORN_SIM_KLINE) that answers the tester's frames from a table
and keeps every event the simulator reported, so that a test can compare
what reached the client with what was on the line."""

import json
import os
import shutil
import socket
import tempfile
import threading

import kline_session as k

TESTER, ECU_ADDRESS = 0xF1, 0x10


def checksum(data):
    return sum(data) & 0xFF


def frame(target, source, payload):
    """An ISO 14230 frame with address bytes and its checksum."""
    head = bytes([0x80 | len(payload), target, source]) + bytes(payload)
    return head + bytes([checksum(head)])


def request(payload):
    """The frame the tester writes for `payload` (physical, key bytes EF 8F)."""
    return frame(ECU_ADDRESS, TESTER, payload)


def answer(payload):
    return frame(TESTER, ECU_ADDRESS, payload)


def send(data, after_ms=None, gap_ms=1):
    """One datagram that puts `data` on the line; with after_ms it begins that
    long (simulated time) after the end of the peer's previous bytes."""
    d = {"send": data.hex(), "gap_ms": gap_ms}
    if after_ms is not None:
        d["after_ms"] = after_ms
    return d


def start_of_message(after_ms=None):
    """One datagram that puts a start-of-message indication without bytes on
    the line (after_ms as for send)."""
    d = {"start_of_message": True}
    if after_ms is not None:
        d["after_ms"] = after_ms
    return d


START = request(b"\x81")
START_ANSWER = answer(b"\xC1\xEF\x8F")


class Peer:
    """answers: {tester frame: [datagram, ...]} sent in order when the tester
    wrote that frame."""

    def __init__(self, answers):
        self.tmp = tempfile.mkdtemp()
        self.path = os.path.join(self.tmp, "kline.sock")
        self.answers = {START: [send(START_ANSWER)]}
        self.answers.update(answers)
        self.events = []
        self.lock = threading.Lock()
        self.sock = None
        self.thread = None
        self.stop = False

    def env(self):
        return {"ZELVORN_SIM_KLINE": self.path}

    def ecu(self, key_bytes="EF 8F", address=0x01):
        return {"name": "outside", "protocol": "external", "address": "%02X" % address, "key_bytes": key_bytes}

    def join(self):
        """After the simulator has bound the endpoint (the server's device is open)."""
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self.tmp, "peer.sock"))
        self.sock.settimeout(0.2)
        self.sock.sendto(b"join", self.path)
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                event = json.loads(self.sock.recv(65536))
            except (socket.timeout, OSError):
                continue
            with self.lock:
                self.events.append(event)
            self.on_event(event)

    def on_event(self, event):
        """Answers the tester's frame from the table (a peer that speaks a
        protocol itself does more)."""
        if event["event"] == "tester":
            for datagram in self.answers.get(bytes.fromhex(event["data"]), []):
                self.put(datagram)

    def put(self, datagram):
        try:
            self.sock.sendto(json.dumps(datagram).encode(), self.path)
        except (AttributeError, OSError):
            pass  # the peer or the simulator has ended

    def seen(self):
        with self.lock:
            return list(self.events)

    def close(self):
        """Ends the peer; what the simulator reported and the peer has not
        read yet is kept too (once the server has ended, that is everything)."""
        self.stop = True
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        if self.sock is not None:
            self.sock.setblocking(False)
            while True:
                try:
                    self.events.append(json.loads(self.sock.recv(65536)))
                except (BlockingIOError, OSError):
                    break
            self.sock.close()
            self.sock = None
        shutil.rmtree(self.tmp, ignore_errors=True)


class LineOracle:
    """The rule a line of ECU bytes is judged by, for one header form: a
    frame begins after a pause longer than P1max or right after the last
    byte of a whole, valid frame before it; after a frame that failed at its
    header's length (a wrong checksum) nothing is a frame until the line has
    been quiet for longer than P1max; its header gives its length; it is the
    result when it is whole, its checksum right, and to the tester (a form
    without address bytes: begun after our request); one that breaks off
    with a header that shows it to be to the tester ends the request with
    4200 (length unknown) or 4402; anything else is dropped whole and the
    request ends 4201 when nothing answers it."""
    P1MAX_MS = 20

    def __init__(self, form):
        """form: a header form with key_bytes and obd, as the K-line
        tests' HeaderForm."""
        self.form = form
        kb1, kb2 = (int(b, 16) for b in form.key_bytes.split())
        self.header = {5: 1, 6: 3, 7: 2, 9: 4, 13: 4, 10: 6, 14: 6}.get(((kb2 & 0x7F) * 128 + (kb1 & 0x7F)) & 0x0F, 5)

    def length(self, f):
        """The frame's whole length, 0 while not known, -1 never known."""
        if self.form.obd:
            if len(f) < 3:
                return 0
            if not (f[:3] == b"\x68\x6A\xF1" or f[:2] == b"\x48\x6B"):
                return -1
            if len(f) < 5:
                return 0
            # The services and PIDs the rows use.
            data = {0x0C: 2, 0x0D: 1, 0x00: 4}.get(f[4]) if f[3] == 0x41 else None
            return -1 if data is None else 4 + 2 + data
        if f[0] & 0x3F:
            return (f[0] & 0x3F) + (4 if f[0] & 0xC0 else 2)
        if f[0] & 0xC0:
            return f[3] + 5 if len(f) >= 4 else 0
        return f[1] + 3 if len(f) >= 2 else 0

    def to_tester(self, f):
        """A header, as far as it came, that shows a frame to the tester."""
        if self.form.obd:
            return f[:2] == b"\x48\x6B"[:len(f)] or f[:3] == b"\x68\x6A\xF1"[:len(f)]
        if f[0] & 0x80:
            return len(f) >= 2 and f[1] == TESTER
        if f[0] & 0xC0:
            return False
        return {1: f[0] & 0x3F != 0, 2: True, 3: f[0] == 0}.get(self.header, False)

    def answers_us(self, f):
        if checksum(f[:-1]) != f[-1]:
            return False
        if self.form.obd:
            return len(f) <= 3 or f[:2] == b"\x48\x6B" or f[:3] == b"\x68\x6A\xF1"
        return not f[0] & 0x80 or f[1] == TESTER

    def data(self, f):
        """What the client receives of a whole frame: its data, after the
        header that frame itself has."""
        if self.form.obd:
            return f[3:-1]
        return f[(3 if f[0] & 0x80 else 1) + (0 if f[0] & 0x3F else 1):-1]

    def frames(self, chunks):
        """The frames on the line: chunks of (pause before in ms, bytes 1 ms
        apart)."""
        out, current, dropping = [], b"", False
        for pause, data in chunks:
            for i, b in enumerate(data):
                if i == 0 and pause > self.P1MAX_MS:
                    if current:
                        out.append(current)
                    current, dropping = b"", False
                if dropping:
                    continue
                current += bytes([b])
                n = self.length(current)
                if n > 0 and len(current) >= n:
                    dropping = checksum(current[:-1]) != current[-1]
                    if not dropping:
                        out.append(current)
                    current = b""
        if current:
            out.append(current)
        return out

    def outcome(self, chunks):
        """What the request's ComPrimitive ends with: (codes, results)."""
        for f in self.frames(chunks):
            n = self.length(f)
            if n < 0 or n == len(f):
                if self.answers_us(f):
                    return [], [self.data(f)]
            elif self.to_tester(f):
                return [4200 if n == 0 else 4402], []
        return [4201], []


def session(peer, device=None):
    """The server on the simulator with the peer's ECU; `device`: the
    simulated device's switches."""
    scenario = k.scenario(peer.ecu())
    if device is not None:
        scenario["device"] = device
    s = k.Session(scenario, env=peer.env())
    peer.join()
    return s
