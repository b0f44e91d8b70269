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


def session(peer, device=None):
    """The server on the simulator with the peer's ECU; `device`: the
    simulated device's switches."""
    scenario = k.scenario(peer.ecu())
    if device is not None:
        scenario["device"] = device
    s = k.Session(scenario, env=peer.env())
    peer.join()
    return s
