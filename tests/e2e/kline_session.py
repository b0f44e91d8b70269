"""A diagnostic session on K-line through the real linkserv_j2534 and the
simulated J2534 device with its K-line ECU models: scenario entries, the
ComParam offsets of the K-line links and what the server did on the line
(simulator call trace). Shared by the K-line end-to-end tests."""

import isotp_session as s
import zvclient as zv

# Offsets in the combined set (A163 then K88) of a KWP2000 K-line link.
K88 = 163
K88_5BAUD_ADDRESS_PHYS = K88 + 1
K88_5BAUD_MODE = K88 + 2
K88_INIT = K88 + 8
K88_P1MAX = K88 + 9
K88_P4MIN = K88 + 13
K88_TIDLE = K88 + 20
K88_W1 = K88 + 32
K88_VARIANT = K88 + 52
K88_CONCATENATION = K88 + 81
A163_P2MAX = 0
A163_TESTER_PRESENT_HANDLING = 56

# Offsets in the 102-byte set of the KW1281 K-line link.
W_P2MAX = 0
W_TP_HANDLING = 23
W_TP_TIME = 38
W_INIT_BLOCK_TIMEOUT = 48
W_5BAUD_ADDRESS = 61
W_CONCATENATION = 62
W_P1MAX = 63

W_SYNC_BLOCK_COUNTER = 60

STARTCOMM, STOPCOMM, SENDRECV = 1, 2, 4

# The defaults of the KW1281 set (the link reads nothing back).
_W102 = [(0, 4, 11000), (4, 4, 550), (10, 1, 0x09), (22, 1, 1), (23, 1, 1), (24, 1, 0x09), (36, 1, 1),
         (37, 1, 1), (38, 4, 10000), (45, 1, 1), (46, 1, 5), (47, 1, 2), (48, 4, 230000), (52, 1, 1),
         (55, 4, 100000), (60, 1, 1), (61, 1, 1), (62, 1, 1), (63, 4, 700), (67, 4, 10), (71, 4, 4000),
         (75, 4, 3000), (79, 4, 250), (83, 4, 200), (87, 4, 500), (91, 4, 300), (96, 4, 2300),
         (100, 1, 1), (101, 1, 1)]


def w102(changes=None):
    data = bytearray(102)
    for offset, width, value in _W102:
        data[offset:offset + width] = value.to_bytes(width, "big")
    for offset, value in (changes or {}).items():
        data[offset:offset + len(value)] = value
    return data


def put32(data, offset, value):
    data[offset:offset + 4] = value.to_bytes(4, "big")


def kwp_ecu(name="kwp", address=0x01, key_bytes="EF 8F", services=(), **extra):
    ecu = {"name": name, "protocol": "kwp2000", "address": "%02X" % address, "key_bytes": key_bytes,
           "sends_inverted_address": True, "services": list(services)}
    ecu.update(extra)
    return ecu


def kw1281_ecu(name="kw1281", address=0x01, identification=(), services=(), **extra):
    ecu = {"name": name, "protocol": "kw1281", "address": "%02X" % address, "key_bytes": "01 8A",
           "sends_inverted_address": False, "fast_init": False, "inter_byte_ms": 2,
           "identification": list(identification), "services": list(services)}
    ecu.update(extra)
    return ecu


def scenario(*ecus):
    return {"bus": {"bitrate": 500000, "timing": "instant"}, "kline_ecus": list(ecus)}


class Session(s.Session):
    def cop(self, link, data, cop_type=SENDRECV, **kw):
        return super().cop(link, data, cop_type=cop_type, **kw)

    def set_altl(self, link, changes):
        """Reads the link's combined set, applies {offset: bytes} and writes it back."""
        data = self.read_altl(link)
        for offset, value in changes.items():
            data[offset:offset + len(value)] = value
        return self.write_altl(link, data)

    def ioctls(self, name):
        return [c for c in self.trace() if c.get("call") == "PassThruIoctl" and c.get("ioctl") == name]

    def set_configs(self):
        """Every SET_CONFIG list the server sent, as {param: value} dicts."""
        return [{p["param"]: p["value"] for p in c.get("config", [])} for c in self.ioctls("SET_CONFIG")]

    def line_writes(self):
        """The byte strings the server wrote to the K-line channel."""
        out = []
        for call in self.trace():
            if call.get("call") == "PassThruWriteMsgs" and call.get("ret") == 0:
                for msg in call.get("msgs", []):
                    if msg.get("protocol") == 3:
                        out.append(bytes.fromhex(msg["data"]))
        return out

    def values(self, messages):
        return [m for m in messages if m.kind == zv.READBACK and m.sub_type == 6]


results = s.results
error_codes = s.error_codes
hexs = s.hexs
