"""A diagnostic session on CAN through the real protocol server of this run
(linkserv_j2534 on the simulated J2534 device, or linkserv_vector on the
simulated XL library; serverharness.SERVER): scenario files, ComParam
commands of ISO 15765-2 links, running ComPrimitives and reading the
simulator's call trace and capture. Shared by the ISO 15765-2 end-to-end
tests and the benchmark."""

import collections
import json
import os
import struct

import capture
import serverharness as h
import zvclient as zv

# Single-parameter identifiers of the ISO 15765-2 transport set.
CP_BLOCK_SIZE = (47, 1)
CP_BLOCK_SIZE_OVERRIDE = (48, 2)
CP_BR = (49, 4)
CP_BS = (50, 4)
CP_CR = (68, 4)
CP_CS = (69, 4)
CP_REQUEST_ADDR_MODE = (105, 1)
CP_STMIN = (106, 2)
CP_STMIN_OVERRIDE = (107, 4)
CP_AS = (46, 4)
CP_ESCAPE = (223, 1)
CP_FILLER_HANDLING = (53, 1)
CP_CANFD_LENGTH_CODE = (222, 1)

# Offsets in the combined set (A163 then I49) of an ISO 15765-2 link.
A163_P2MAX = 0
A163_RC21_HANDLING = 28
A163_RC21_REQUEST_TIME = 29
A163_RC78_HANDLING = 46
A163_TESTER_PRESENT_HANDLING = 56

FINAL = 0


def hexs(data):
    return " ".join("%02X" % b for b in data)


def uds_ecu(name, request_id, response_id, services, **extra):
    ecu = {"name": name, "protocol": "uds", "request_id": "%X" % request_id,
           "response_id": "%X" % response_id, "services": services}
    ecu.update(extra)
    return ecu


def service(request, answers, **extra):
    entry = {"request": hexs(request) if isinstance(request, (bytes, bytearray)) else request,
             "answers": [hexs(a) if isinstance(a, (bytes, bytearray)) else a for a in answers]}
    entry.update(extra)
    return entry


def urid_entry(urid, req_id, resp_id, req_format=5, resp_format=5, req_addr=0, resp_addr=0,
               unseg_id=0xFFFFFFFF, unseg_format=0, unseg_addr=0):
    """A 22-byte ISO 15765-2 URID entry."""
    return (struct.pack(">I", urid) + bytes([req_addr, req_format]) + struct.pack(">I", req_id)
            + bytes([resp_addr, resp_format]) + struct.pack(">I", resp_id)
            + bytes([unseg_addr, unseg_format]) + struct.pack(">I", unseg_id))


class Session:
    """This run's server on its simulator with one scenario."""

    def __init__(self, scenario, pcap=False, env=None, trace=True, args=None):
        self.root = h.Root()
        self.root.prepare_device()
        self.scenario_path = os.path.join(self.root.path, "scenario.json")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario, f)
        self.trace_path = os.path.join(self.root.path, "trace.jsonl")
        self.pcap_path = os.path.join(self.root.path, "bus.pcap") if pcap else None
        sim_env = {"ZELVORN_SIM_SCENARIO": self.scenario_path}
        if trace:
            sim_env["ZELVORN_SIM_TRACE"] = self.trace_path
        if self.pcap_path:
            sim_env["ZELVORN_SIM_PCAP"] = self.pcap_path
        sim_env.update(env or {})
        self.server = h.Server(self.root, args=args, env=sim_env)
        try:
            self.client = zv.Client()
        except OSError:
            # A server that never took the client must not outlive the test.
            self.server.stop()
            self.root.remove()
            raise
        self.hcop = 0x100

    def close(self):
        self.client.close()
        code = self.server.wait()
        return code

    def remove(self):
        self.root.remove()

    # ---- messages --------------------------------------------------------
    def next_hcop(self):
        self.hcop += 1
        return self.hcop

    def control(self, sub, link=zv.LINK_NONE, param=0):
        self.client.send(zv.control(link, sub, param))
        m = self.client.recv_until(lambda m: m.kind == zv.CONTROL_ANSWER)[-1]
        return m

    def keep_results(self, link):
        """A list that takes every result of `link`, whichever wait reads it
        (a monitor's batch can arrive while a request of another link waits
        for its own answer)."""
        kept = []
        recv = self.client.recv

        def recv_and_keep(timeout=5.0):
            msg = recv(timeout)
            if msg is not None and msg.kind == zv.RESULT and msg.link == link:
                kept.append(msg)
            return msg
        self.client.recv = recv_and_keep
        return kept

    def open_link(self, link, controller=0, flags=0):
        self.client.send(zv.open_link(link, controller=controller, flags=flags))
        return self.client.recv_until(lambda m: m.kind == zv.ACK)[-1]

    def close_link(self, link):
        self.client.send(zv.close_link(link))
        return self.client.recv_until(lambda m: m.kind == zv.ACK)[-1]

    def param(self, link, sub_type, data=b"", timeout=5.0):
        """A ComParam command; the messages up to its final acknowledgement
        or read-back."""
        hcop = self.next_hcop()
        self.client.send(zv.param_command(link, hcop, sub_type, data))
        return self.client.recv_until(
            lambda m: m.kind == zv.READBACK and m.hcop == hcop
            or (m.kind == zv.ACK and m.hcop == hcop and m.code == FINAL), timeout=timeout,
            keep=lambda m: m.kind != zv.LOG)

    def set_single(self, link, param, value):
        ident, width = param
        got = self.param(link, 3, bytes([ident, width]) + value.to_bytes(width, "big"))
        return [m.code for m in got if m.kind == zv.ACK and m.code not in (201, FINAL)]

    def set_urids(self, link, entries):
        got = self.param(link, 2, bytes([len(entries)]) + b"".join(entries))
        return [m.code for m in got if m.kind == zv.ACK and m.code not in (201, FINAL)]

    def read_altl(self, link):
        got = self.param(link, 4)
        return bytearray(got[-1].data)

    def write_altl(self, link, data):
        got = self.param(link, 0, bytes(data))
        return [m.code for m in got if m.kind == zv.ACK and m.code not in (201, FINAL)]

    def set_phys(self, link, baudrate, sample_point=80, sjw=15, candidates=(), fd_baudrate=0,
                 fd_sample_point=80, fd_sjw=15):
        data = struct.pack(">BIHHBBB", 0, baudrate, sample_point, sjw, 0, 0, len(candidates))
        data += b"".join(struct.pack(">I", c) for c in candidates).ljust(48, b"\0")
        data += struct.pack(">IHH", fd_baudrate, fd_sample_point, fd_sjw)
        got = self.param(link, 1, data)
        return [m.code for m in got if m.kind == zv.ACK and m.code not in (201, FINAL)]

    def cop(self, link, data, num_recv=1, num_send=1, timeout=10.0, expected=None, cop_type=4):
        """Runs one ComPrimitive; its results and acknowledgements (no log
        lines) up to its final acknowledgement."""
        hcop = self.next_hcop()
        if expected is None:
            expected = [zv.expected_response(0, 1)]  # any response
        self.client.send(zv.comprimitive(link, hcop, data=bytes(data), num_send=num_send,
                                         num_recv=num_recv, cop_type=cop_type, expected=expected))
        got = self.client.recv_until(
            lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == FINAL, timeout=timeout,
            keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
        return [m for m in got if m.hcop == hcop]

    # ---- simulator records -------------------------------------------------
    def trace(self):
        calls = []
        try:
            with open(self.trace_path) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break  # the simulator is still writing it: not a record yet
                    line = line.strip()
                    if line:
                        calls.append(json.loads(line))
        except FileNotFoundError:
            pass
        return calls

    def written_frames(self):
        """(identifier, data) of every frame the server wrote to the CAN channel."""
        if h.SERVER == "vector":
            return [(c["id"] & 0x1FFFFFFF, bytes.fromhex(c["data"])) for c in self.xl_transmits()]
        frames = []
        for call in self.trace():
            if call.get("call") == "PassThruWriteMsgs" and call.get("ret") == 0:
                for msg in call.get("msgs", []):
                    data = bytes.fromhex(msg["data"])
                    if msg.get("protocol") == 5:
                        frames.append((int.from_bytes(data[:4], "big"), data[4:]))
        return frames

    def echoes_read(self):
        """(identifier, data) of every echo of its own frames the server read,
        in the order it read them."""
        return self.frames_read(echoes=True)

    def frames_read(self, echoes=False):
        """(identifier, data) of every frame the server read from the device,
        in order: the bus frames, or with `echoes` the echoes of its own."""
        frames = []
        for call in self.trace():
            name = call.get("call")
            if name == "PassThruReadMsgs":
                for msg in call.get("msgs", []):
                    data = bytes.fromhex(msg["data"])
                    if msg.get("protocol") == 5 and bool(msg.get("rx_status", 0) & 1) == echoes:
                        frames.append((int.from_bytes(data[:4], "big"), data[4:]))
            elif name == "xlCanReceive" and call.get("tag") == (0x404 if echoes else 0x400):
                frames.append((call["id"] & 0x1FFFFFFF, bytes.fromhex(call["data"])))
            elif name == "xlReceive" and (bool(call.get("flags", 0) & 0x40) if echoes
                                          else call.get("tag") == 1 and not call.get("flags", 0) & 0x40):
                frames.append((call["id"] & 0x1FFFFFFF, bytes.fromhex(call["data"])))
        return frames

    def capture_holds_the_exchange(self):
        """True once the capture, which the simulator writes in batches, holds
        every frame the server has written or read so far."""
        if not self.pcap_path or not os.path.exists(self.pcap_path):
            return False
        on_bus = collections.Counter(f.id for f in capture.read(self.pcap_path))
        exchanged = collections.Counter(i for i, _ in self.written_frames() + self.frames_read())
        return all(on_bus[i] >= n for i, n in exchanged.items())

    def xl_transmits(self):
        """The XL transmit calls the device took (fields id, flags, dlc, data)."""
        return [c for c in self.trace()
                if c.get("call") in ("xlCanTransmit", "xlCanTransmitEx") and c.get("ret") == 0]

    def calls(self, name):
        return [c for c in self.trace() if c.get("call") == name]


def results(messages):
    return [m for m in messages if m.kind == zv.RESULT]


def error_codes(messages):
    return [m.code for m in messages if m.kind == zv.ACK and m.code not in (0, 201, 203, 204)]
