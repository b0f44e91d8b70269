"""TP1.6 and KW1281-on-TP1.6 sessions through the real server of this run
(serverharness.SERVER) and its simulator: scenario entries of the TP1.6 ECUs, the ComParam
sets of both link types and the ComPrimitives that open, use and close a
connection."""

import struct

import isotp_session as s
import zvclient as zv

TP16_LINK = 260
KW_LINK = 387

STARTCOMM = 1
STOPCOMM = 2
SENDRECV = 4


def tp16_ecu(name="engine", **extra):
    ecu = {"name": name, "protocol": "tp16", "services": [
        {"request": "1A 9B", "answers": ["5A 9B 30 33 47 39 30 36 30 31 36"]},
        {"request": "21 01", "answers": ["61 01 " + " ".join("%02X" % (i & 0xFF) for i in range(60))]},
        {"request": "21 02", "answers": ["7F 21 78", {"data": "61 02 AA", "delay_ms": 40}]},
        {"request": "3E", "answers": ["7E"]},
    ]}
    ecu.update(extra)
    return ecu


IDENT = ["F6 30 33 4B 39 30 36 30 31 38 43 20 20", "F6 4D 6F 74 6F 72 20 31 2E 38 20 20 20"]


def kw_ecu(name="engine", **extra):
    ecu = {"name": name, "protocol": "kw1281_tp16", "identification": IDENT, "services": [
        {"request": "01", "answers": ["FE 30 31"]},
        {"request": "29 01", "answers": ["E7 01 C8 00 05 05 00", "E7 02 C8 00 05 05 00"], "prefix": True},
        {"request": "04", "answers": ["F5 00 00"]},
        {"request": "05", "answers": ["FC 01 02 03"]},
    ]}
    ecu.update(extra)
    return ecu


def scenario(*ecus):
    return {"bus": {"bitrate": 500000, "timing": "instant"}, "ecus": list(ecus)}


def put(data, offset, fmt, value):
    struct.pack_into(">" + fmt, data, offset, value)


# Offsets in the combined sets: A101 then P89 (TP1.6), K63 then Q82 (KW1281).
A101 = 101
K63 = 63


def tp16_params(session, **fields):
    """Writes the TP1.6 link's combined set with short waits; `fields` are
    (offset, format, value) overrides by name."""
    data = session.read_altl(TP16_LINK)[:A101 + 89]
    put(data, 0, "I", 20000)          # CP_P2Max 2 s
    put(data, 56, "B", 0)             # no tester present unless asked
    p = A101
    put(data, p + 0, "I", 3000)       # T1
    put(data, p + 20, "I", 500)       # TE
    put(data, p + 16, "I", 1000)      # TSetup
    put(data, p + 72, "I", 300)       # TWaitEcuDc
    put(data, p + 77, "I", 500)       # TConf
    for offset, fmt, value in fields.values():
        put(data, offset, fmt, value)
    return session.write_altl(TP16_LINK, data)


def kw_params(session, **fields):
    data = bytearray(K63 + 82)
    put(data, 1, "I", 20000)          # CP_P2Max
    put(data, 5, "I", 0)              # CP_P3Min
    put(data, 51, "B", 0)             # title check on
    put(data, 53, "B", 2)             # MaxNoAck1Ecu
    put(data, 54, "B", 2)             # MaxNoAck1TG
    put(data, 52, "B", 1)             # header generation
    q = K63
    defaults = [
        (0, "B", 1), (1, "B", 1), (2, "B", 1), (3, "B", 1), (4, "B", 1), (5, "B", 15), (8, "B", 1),
        (10, "I", 100), (14, "I", 500), (18, "B", 1), (19, "B", 0), (20, "I", 2), (24, "B", 2),
        (25, "I", 500), (29, "I", 1000), (38, "I", 500), (47, "I", 50), (56, "I", 1000),
        (65, "I", 500), (69, "I", 0), (73, "B", 0), (74, "I", 0), (78, "I", 500)]
    for offset, fmt, value in defaults:
        put(data, q + offset, fmt, value)
    for offset, fmt, value in fields.values():
        put(data, offset, fmt, value)
    return session.write_altl(KW_LINK, data)


def kw_urid(urid=0x00000387):
    return struct.pack(">IBBIIII", urid, 1, 0, 0, 0, 0, 0)


def any_response():
    return [zv.expected_response(0, 1)]


def start(session, link, timeout=10.0):
    num_send = 1 if link == KW_LINK else 0
    return session.cop(link, b"", num_send=num_send, num_recv=1, cop_type=STARTCOMM, timeout=timeout)


def stop(session, link, timeout=10.0):
    if link == KW_LINK:
        return session.cop(link, b"", num_send=1, num_recv=1, cop_type=STOPCOMM, timeout=timeout)
    return session.cop(link, b"", num_send=0, num_recv=0, cop_type=STOPCOMM, timeout=timeout)


def request(session, link, data, timeout=10.0, **kw):
    return session.cop(link, data, timeout=timeout, **kw)


def frames(session, identifier=None):
    got = session.written_frames()
    return [d for i, d in got if identifier is None or i == identifier]


def request_all(session, link, data, timeout=10.0):
    """A request; every result and acknowledgement (also those of the link)
    up to its final acknowledgement."""
    hcop = session.next_hcop()
    session.client.send(zv.comprimitive(link, hcop, data=bytes(data), expected=any_response()))
    return session.client.recv_until(lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code == 0,
                                     timeout=timeout, keep=lambda m: m.kind in (zv.RESULT, zv.ACK))
