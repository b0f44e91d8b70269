"""A sample diagnostic session with linkserv_j2534 on the simulated vehicle:
registers the simulated J2534 device under the demo root, starts the server
(in a private network namespace when the system allows it, else on
loopback) and runs one session step by step, printing every client message
and every server answer decoded. Each step names the answer it expects; the
session stops at the first step that does not get it and exits with 1.

    python3 tests/e2e/demo_session.py --build <build dir> --root <demo root> [--log]

--log switches the server's log lines on and prints them; --scenario runs
against another vehicle (a simulator scenario file).
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import serverharness as h  # noqa: E402
import zvclient as zv  # noqa: E402

LINK = 0
VIN = "ZVDEMO00000000042"

# The simulated vehicle: one UDS engine ECU on a 500 kbit/s bus.
VEHICLE = {
    "bus": {"bitrate": 500000, "timing": "timed"},
    "battery_mv": 12650,
    "ecus": [{
        "name": "engine", "protocol": "uds", "request_id": "7E0", "response_id": "7E8",
        "functional_id": "7DF", "block_size": 0, "stmin": 0, "padding": "AA",
        "services": [
            {"request": "10 03", "answers": ["50 03 00 32 01 F4"]},
            {"request": "22 F1 90", "answers": ["62 F1 90 " + VIN.encode().hex(" ")]},
            {"request": "22 F1 95", "answers": ["7F 22 31"]},
            {"request": "3E 00", "answers": ["7E 00"]},
        ],
    }],
}

ACK_NAMES = {
    0: "OK", 3: "URID table length", 15: "resource busy", 29: "no such ComPrimitive",
    30: "queue full", 201: "ComPrimitive started", 202: "cycle done",
    203: "first frame of a response", 204: "request sent", 205: "tester present",
    302: "invalid message or ComParam set", 305: "response time-out", 307: "application time-out",
    308: "negative response completion time-out", 309: "cyclic response time-out",
    310: "request time-out", 312: "unexpected positive response", 350: "ComParams not applied",
    351: "URID table failed", 352: "URID not supported", 353: "unknown ComParam sub-type",
    360: "URID table on a wrong link", 361: "communication ended",
}
CONTROL_NAMES = {5: "battery voltage", 0x80: "version", 0x85: "log lines"}
UDS_SERVICES = {0x10: "DiagnosticSessionControl", 0x22: "ReadDataByIdentifier",
                0x3E: "TesterPresent", 0x7F: "negative response"}
UDS_NRC = {0x10: "generalReject", 0x11: "serviceNotSupported", 0x12: "subFunctionNotSupported",
           0x13: "incorrectMessageLengthOrInvalidFormat", 0x21: "busyRepeatRequest",
           0x22: "conditionsNotCorrect", 0x31: "requestOutOfRange", 0x33: "securityAccessDenied",
           0x78: "requestCorrectlyReceived-ResponsePending", 0x7E: "subFunctionNotSupportedInActiveSession",
           0x7F: "serviceNotSupportedInActiveSession"}
SESSIONS = {1: "defaultSession", 2: "programmingSession", 3: "extendedDiagnosticSession"}
ACCEPT_POSITIVE, ACCEPT_NEGATIVE = 1, 2


def hexs(data):
    return " ".join("%02X" % b for b in data)


def ack_text(code):
    return "%d (%s)" % (code, ACK_NAMES.get(code, "unknown"))


def uds_text(data):
    """The UDS meaning of a request or response, as far as this demo knows it."""
    if not data:
        return "empty"
    sid = data[0]
    if sid == 0x7F and len(data) >= 3:
        return "negative response to %s: %s (0x%02X)" % (
            UDS_SERVICES.get(data[1], "service 0x%02X" % data[1]),
            UDS_NRC.get(data[2], "unknown code"), data[2])
    positive = sid >= 0x40 and (sid - 0x40) in UDS_SERVICES and sid != 0x7F
    name = UDS_SERVICES.get(sid - 0x40 if positive else sid, "service 0x%02X" % sid)
    text = ("positive response to " if positive else "") + name
    base = sid - 0x40 if positive else sid
    if base == 0x10 and len(data) >= 2:
        text += " " + SESSIONS.get(data[1] & 0x7F, "session 0x%02X" % data[1])
    if base == 0x22 and len(data) >= 3:
        text += " DID %02X%02X" % (data[1], data[2])
    return text


def frames_of(length):
    """How ISO 15765-2 carries a message of `length` bytes on classic CAN."""
    if length <= 7:
        return "single frame"
    return "multi-frame: first frame + %d consecutive frames" % -(-(length - 6) // 7)


def describe(m):
    """One server message as a line of text."""
    if m.kind == zv.ACK:
        hcop = {zv.HCOP_NONE: "none", zv.HCOP_LINK: "link"}.get(m.hcop, "0x%X" % m.hcop)
        return "acknowledgement  link %d  hCop %s  code %s" % (m.link, hcop, ack_text(m.code))
    if m.kind == zv.CONTROL_ANSWER:
        name = CONTROL_NAMES.get(m.sub, "control 0x%02X" % m.sub)
        if m.sub == 5:
            detail = "%.2f V" % (m.value / 1000.0)
        elif m.sub == 0x80:
            detail = "0x%08X, build 0x%08X" % (m.value, m.extra)
        else:
            detail = "value 0x%08X" % m.value
        return "control answer   %s: %s" % (name, detail)
    if m.kind == zv.RESULT:
        accepted = {ACCEPT_POSITIVE: "expected positive", ACCEPT_NEGATIVE: "expected negative"}.get(
            m.acceptance, "acceptance %d" % m.acceptance)
        return ("result           link %d  hCop 0x%X  from 0x%X (%s, %d bytes, %s)\n"
                "                   %s\n                   %s"
                % (m.link, m.hcop, struct.unpack(">I", m.protocol)[0], accepted, len(m.data),
                   frames_of(len(m.data)), hexs(m.data), uds_text(m.data)))
    if m.kind == zv.LOG:
        return "log              %s" % m.text
    return repr(m)


def describe_client(body):
    """One client message as a line of text."""
    kind = body[0]
    link = struct.unpack(">H", body[1:3])[0]
    on = "no link" if link == zv.LINK_NONE else "link %d" % link
    if kind == zv.CONTROL:
        sub, param = body[3], struct.unpack(">I", body[4:8])[0]
        return "control 0x%02X (%s) on %s, parameter %d" % (
            sub, CONTROL_NAMES.get(sub, "?"), on, param)
    if kind == zv.OPEN_LINK:
        return "open %s (ISO 15765-2), pins %d/%d, controller %d" % (on, body[3], body[4], body[6])
    if kind == zv.CLOSE_LINK:
        return "close %s" % on
    if kind == zv.COP:
        hcop, _, sends, responses = struct.unpack(">IIii", body[3:19])
        length = struct.unpack(">I", body[21:25])[0]
        request = body[30:30 + length]
        return ("ComPrimitive hCop 0x%X on %s: send and receive, %d send, %d response, "
                "request %s, %d expected responses (positive: acceptance %d, negative: %d)"
                % (hcop, on, sends, responses, hexs(request), body[29], ACCEPT_POSITIVE,
                   ACCEPT_NEGATIVE))
    return "message type %d (%d bytes)" % (kind, len(body))


class Step:
    """One client message and the answer that ends it: `done` picks the last
    server message of the step, `check` says whether the step succeeded."""

    def __init__(self, title, body, done, check, show=None):
        self.title, self.body, self.done, self.check, self.show = title, body, done, check, show


def control_step(title, sub, check, param=0):
    return Step(title, zv.control(zv.LINK_NONE, sub, param),
                lambda m: m.kind == zv.CONTROL_ANSWER and m.sub == sub, check)


def ack_step(title, body, link, code=0):
    return Step(title, body, lambda m: m.kind == zv.ACK and m.link == link,
                lambda got: got[-1].code == code)


def cop_step(title, hcop, request, expect, show=None):
    """A ComPrimitive with two expected responses: the positive answer of the
    service (acceptance 1) and its negative answer (acceptance 2). `expect`
    is the acceptance the step needs."""
    positive = zv.expected_response(0, ACCEPT_POSITIVE, [(0xFF, request[0] + 0x40)])
    negative = zv.expected_response(1, ACCEPT_NEGATIVE, [(0xFF, 0x7F), (0xFF, request[0])])
    body = zv.comprimitive(LINK, hcop, data=request, expected=[positive, negative])

    def check(got):
        results = [m for m in got if m.kind == zv.RESULT and m.hcop == hcop]
        errors = [m for m in got if m.kind == zv.ACK and m.hcop == hcop and m.code not in (0, 201)]
        return len(results) == 1 and results[0].acceptance == expect and not errors

    return Step("%s: %s (%s)" % (title, hexs(request), uds_text(request)), body,
                lambda m: m.kind == zv.ACK and m.hcop == hcop and m.code not in (201, 203, 204),
                check, show)


def steps(log):
    vin_text = (lambda got: "identification (VIN): %s"
                % next(m.data[3:].decode("ascii", "replace") for m in got if m.kind == zv.RESULT))
    out = []
    if log:
        out.append(control_step("log lines on (control 0x85)", 0x85, lambda got: True, param=1))
    out += [
        control_step("read the version (control 0x80)", 0x80,
                     lambda got: got[-1].value == 0x0D000000),
        control_step("read the battery voltage (control 5)", 5, lambda got: got[-1].value > 0),
        ack_step("open ISO 15765-2 link %d on pins 6/14" % LINK, zv.open_link(LINK), LINK),
        cop_step("diagnostic session", 0x101, b"\x10\x03", ACCEPT_POSITIVE),
        cop_step("read identification", 0x102, b"\x22\xF1\x90", ACCEPT_POSITIVE, show=vin_text),
        cop_step("read a data identifier the ECU does not have", 0x103, b"\x22\xF1\x95",
                 ACCEPT_NEGATIVE),
        ack_step("close link %d" % LINK, zv.close_link(LINK), LINK),
    ]
    return out


def run_session(client, log, timeout=5.0):
    """True when every step got its expected answer."""
    for number, step in enumerate(steps(log), 1):
        print("\n[%d] %s" % (number, step.title))
        print("  -> %s" % describe_client(step.body))
        client.send(step.body)
        got = []
        deadline = time.monotonic() + timeout
        while True:
            m = client.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                break
            if m.kind == zv.LOG and not log:
                continue
            got.append(m)
            print("  <- " + describe(m))
            if step.done(m):
                break
        if not got or not step.done(got[-1]) or not step.check(got):
            print("  FAILED: step %d did not get its expected answer" % number)
            return False
        if step.show is not None:
            print("  == " + step.show(got))
        print("  ok")
    return True


def private_network_available():
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def main():
    parser = argparse.ArgumentParser(description="A sample session with linkserv_j2534.")
    parser.add_argument("--build", required=True, help="build folder (bin/, lib/)")
    parser.add_argument("--root", required=True, help="ZELVORN_ROOT of the demo")
    parser.add_argument("--log", action="store_true", help="switch the log lines on and print them")
    parser.add_argument("--scenario", help="simulator scenario file in place of the demo vehicle")
    parser.add_argument("--in-private-net", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)

    if not args.in_private_net and os.environ.get("ZV_NO_PRIVATE_NET") != "1":
        if private_network_available():
            os.environ["ZV_PRIVATE_NET"] = "0"
            h.enter_private_network(sys.argv[1:] + ["--in-private-net"])
        print("private network namespaces are not available; using loopback port %d" % zv.PORT)
    if args.in_private_net:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    root = h.Root(os.path.abspath(args.root))
    library = h.simulator_library()
    if not os.path.exists(library):
        print("the simulated J2534 device %s is not built" % library)
        return 1
    root.register_device(library=library)
    scenario = args.scenario and os.path.abspath(args.scenario)
    if scenario is None:
        scenario = os.path.join(root.path, "demo-vehicle.json")
        with open(scenario, "w") as f:
            json.dump(VEHICLE, f, indent=1)
    print("simulated J2534 device registered as %s\\%s (ZELVORN_ROOT=%s), vehicle %s"
          % (h.DEVICE_KEY, h.DEVICE_NAME, root.path, scenario))
    server = h.Server(root, env={"ZELVORN_SIM_SCENARIO": scenario})
    try:
        client = zv.Client("::1")
    except OSError as error:
        code = server.wait()
        print("linkserv_j2534 did not accept a client (%s); exit code %d" % (error, code))
        print(server.stderr, end="")
        return 1
    print("connected to linkserv_j2534 on port %d" % zv.PORT)
    try:
        ok = run_session(client, args.log)
    finally:
        client.close()
        code = server.wait()
    print("\nclient disconnected; linkserv_j2534 ended with exit code %d" % code)
    if code != 0:
        print(server.stderr, end="")
    print("session %s" % ("succeeded" if ok and code == 0 else "FAILED"))
    return 0 if ok and code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
