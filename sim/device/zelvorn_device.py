#!/usr/bin/env python3
"""Simulated Zelvorn device.

Answers multicast discovery requests (UDP 7403, group 239.255.1.1) with a
159-byte DeviceResponse sent to 239.255.1.2 from its own address, and serves
the TCP command port 7403 (175-byte frames; the DEVICE STATUS request, other
commands are acknowledged). Every received datagram and frame is written as
one JSON line to the --record file, with the simulator's own time stamps.

Misbehaviour is switched by options and, while running, by a JSON control
file (--control) whose keys override the options of the same name:
  silent          no multicast answers and no TCP replies
  refuse          TCP replies carry the refusal bit (0x40000000)
  short_frame     TCP replies are 100 bytes
  split_frame     TCP replies go out in two writes 50 ms apart
  close           close the connection instead of replying
  wrong_id_first  send a frame with another id before each reply
  bad_length      the answer's length field says 158
  short_answer    the answer is 100 bytes
  wrong_marker    the answer's marker is "101"
  answer_delay_ms delay before a multicast answer
  type, status, clip, alias, serials
  refuse_lock     refuse every LOCK REQUEST
  silent_ids      command ids that get no reply (e.g. [2]: no life-sign answers)
  close_ids       command ids on which the device drops the connection
  delay_ms        delay before each reply to the ids in delay_ids (all when empty)
  malformed_ids   command ids answered with a 100-byte frame
  stray_ids       command ids answered by a flood of frames of another id
  image, module, module_version   what REQUEST MODULES reports
  modules_text    the whole REQUEST MODULES text instead
  wlan_words      words 2 to 10 of the WLAN INFO block
  no_set_time     refuse the set-time command (an older system image)
  reboot          a new value starts a reboot: every connection drops and the
                  device neither answers nor listens for connections for
                  reboot_ms (default 3000); it comes back unlocked

The web interface (web_interface.py, port --http-port) serves the CGI scripts
and ioctls that the modules imported below register. The device's WLAN and
its coupling to the PC's WLAN stand-in: wlan_sim.py.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

import web_interface
import web_cgi  # noqa: F401  (registers the CGI scripts)
import wlan_sim

PORT = 7403
REQUEST_GROUP = "239.255.1.1"
ANSWER_GROUP = "239.255.1.2"
FRAME = 175
IP_MULTICAST_ALL = 49


class Device:
    def __init__(self, args):
        self.args = args
        self.opts = {
            "silent": args.silent, "refuse": args.refuse, "short_frame": args.short_frame,
            "split_frame": args.split_frame, "close": args.close,
            "wrong_id_first": args.wrong_id_first, "bad_length": args.bad_length,
            "short_answer": args.short_answer, "wrong_marker": args.wrong_marker,
            "answer_delay_ms": args.answer_delay_ms, "type": args.type, "status": args.status,
            "clip": args.clip, "alias": args.alias, "serials": args.serial or ["12345678"],
            "refuse_lock": args.refuse_lock, "silent_ids": [], "close_ids": [], "delay_ms": 0,
            "delay_ids": [], "malformed_ids": [], "stray_ids": [], "image": args.image,
            "module": args.module, "module_version": args.module_version, "modules_text": None,
            "wlan_words": [6, 0, 0, 0, 0, 0, 0, 0, 0], "no_set_time": False, "reboot": None,
            "reboot_ms": 3000,
        }
        self.owner = None          # SID text of the lock holder
        self.deadline = 0.0        # monotonic time the lock lapses
        self.down_until = 0.0      # rebooting until then
        self.last_reboot = None
        self.conns = set()
        self.lock_param = {}
        self.control_mtime = None
        self.lock = threading.Lock()
        self.start = time.monotonic()
        self.wlan = wlan_sim.attach(self)

    # -- observability -----------------------------------------------------
    def record(self, event):
        event["t_ms"] = round((time.monotonic() - self.start) * 1000, 1)
        event["wall"] = time.time()
        line = json.dumps(event) + "\n"
        with self.lock:
            if self.args.record:
                with open(self.args.record, "a") as f:
                    f.write(line)

    def opt(self, name):
        self.reload_control()
        return self.opts[name]

    def reload_control(self):
        path = self.args.control
        if not path:
            return
        try:
            mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError:
            return
        if mtime == self.control_mtime:
            return
        try:
            with open(path) as f:
                changes = json.load(f)
        except (OSError, ValueError):
            return
        self.control_mtime = mtime
        with self.lock:
            self.opts.update(changes)

    # -- formats -------------------------------------------------------------
    def response(self, serial):
        r = bytearray(159)
        struct.pack_into(">I", r, 0, 158 if self.opt("bad_length") else 159)
        put(r, 4, 8, self.opt("type"))
        r[12:16] = b"101\0" if self.opt("wrong_marker") else b"100\0"
        put(r, 16, 19, self.args.address or "")
        put(r, 35, 5, self.live_status())
        put(r, 40, 8, serial)
        put(r, 48, 3, self.opt("clip"))
        put(r, 51, 25, self.opt("alias"))
        return bytes(r[:100]) if self.opt("short_answer") else bytes(r)

    def live_status(self):
        base = (self.opt("status") or "00100").ljust(5, "0")
        return ("1" if self.locked() else "0") + base[1] + self.wlan.status_char(base[2]) + base[3:5]

    # -- lock -----------------------------------------------------------------
    def locked(self):
        with self.lock:
            if self.owner is not None and time.monotonic() > self.deadline:
                owner, self.owner = self.owner, None
                expired = True
            else:
                expired = False
        if expired:
            self.record({"event": "lock", "state": "expired", "sid": owner})
        return self.owner is not None

    def set_owner(self, sid, span_ms, state):
        with self.lock:
            self.owner = sid
            self.deadline = time.monotonic() + span_ms / 1000.0
        self.record({"event": "lock", "state": state, "sid": sid, "span_ms": span_ms})

    def rebooting(self):
        self.reload_control()
        token = self.opts.get("reboot")
        if token is not None and token != self.last_reboot:
            self.last_reboot = token
            self.start_reboot(self.opt("reboot_ms"))
        return time.monotonic() < self.down_until

    def start_reboot(self, ms):
        """Every connection drops; the device is away for `ms`."""
        self.down_until = time.monotonic() + ms / 1000.0
        with self.lock:
            self.owner = None
            conns = list(self.conns)
        self.record({"event": "reboot", "ms": ms})
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def reboot_now(self, ms=None):
        """A reboot the device starts itself (the control key "reboot" stays
        for reboots from outside, so a later reload cannot repeat this one)."""
        self.start_reboot(self.opt("reboot_ms") if ms is None else ms)

    def watch_loop(self):
        # Lapsed locks and reboots happen also while nobody asks.
        while True:
            time.sleep(0.05)
            self.locked()
            self.rebooting()
            self.wlan.sync()

    # -- multicast -------------------------------------------------------------
    def multicast_loop(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        rx.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        rx.bind(("0.0.0.0", PORT))
        mreq = socket.inet_aton(REQUEST_GROUP) + socket.inet_aton(self.args.address)
        rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.ready.set()
        while True:
            data, sender = rx.recvfrom(2048)
            self.record({"event": "udp", "from": sender[0], "length": len(data),
                         "hex": data.hex()})
            if len(data) >= 16 and data[4:12] == b"Zelvorn\0" and data[12:16] == b"000\0":
                if not self.opt("silent") and not self.rebooting():
                    threading.Thread(target=self.answer, daemon=True).start()

    def sender(self):
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 64)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.args.address))
        tx.bind((self.args.address, 0))
        return tx

    def answer(self):
        delay = self.opt("answer_delay_ms")
        if delay:
            time.sleep(delay / 1000.0)
        if not self.wlan.reachable():  # the PC is on another network
            return
        tx = self.sender()
        for serial in self.opt("serials"):
            tx.sendto(self.response(serial), (ANSWER_GROUP, PORT))
        tx.close()

    def announce_loop(self):
        while True:
            time.sleep(self.args.announce_ms / 1000.0)
            if not self.opt("silent") and not self.rebooting():
                self.answer()

    def other_pc_loop(self):
        # Plays another PC: a tagged request to the request group.
        while True:
            time.sleep(self.args.other_pc_ms / 1000.0)
            req = bytearray(43)
            struct.pack_into(">I", req, 0, 43)
            req[4:12] = b"Zelvorn\0"
            req[12:16] = b"000\0"
            put(req, 16, 19, (self.args.address or "") + "/24")
            tx = self.sender()
            tx.sendto(bytes(req), (REQUEST_GROUP, PORT))
            tx.close()

    # -- TCP command port -----------------------------------------------------
    def tcp_loop(self):
        srv = None
        while True:
            if self.rebooting():
                # A rebooting device has no listener: connections are refused.
                if srv is not None:
                    srv.close()
                    srv = None
                time.sleep(0.05)
                continue
            if srv is None:
                srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                srv.bind((self.args.tcp_address or self.args.address, PORT))
                srv.listen(16)
                srv.settimeout(0.1)
                self.tcp_ready.set()
            try:
                conn, peer = srv.accept()
            except socket.timeout:
                continue
            conn.settimeout(None)
            threading.Thread(target=self.serve, args=(conn, peer), daemon=True).start()

    def serve(self, conn, peer):
        buf = b""
        with self.lock:
            self.conns.add(conn)
        with conn:
            try:
                self.serve_frames(conn, peer, buf)
            finally:
                with self.lock:
                    self.conns.discard(conn)

    def serve_frames(self, conn, peer, buf):
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while len(buf) >= FRAME:
                frame, buf = buf[:FRAME], buf[FRAME:]
                if not self.handle(conn, peer, frame):
                    return

    def command(self, ident, param, payload, text):
        """The reply flag and body of one command."""
        sid = text.split(";", 1)[1] if ";" in text else ""
        if ident == 6:
            return 0x80000000, self.response(self.opt("serials")[0])
        if ident == 0:
            self.locked()
            with self.lock:
                free = self.owner is None or self.owner == sid
            if self.opt("refuse_lock") or not free or not sid:
                return 0x40000000, b""
            self.set_owner(sid, param, "locked")
            return 0x80000000, b""
        if ident == 1:
            self.locked()
            with self.lock:
                mine = self.owner == sid
                free = self.owner is None
            if mine:
                with self.lock:
                    self.owner = None
                self.record({"event": "lock", "state": "released", "sid": sid})
            return (0x80000000 if mine or free else 0x40000000), b""
        if ident == 2:
            if not self.locked() or self.owner != sid:
                return 0x40000000, b""
            with self.lock:
                self.deadline = time.monotonic() + (param / 1000.0 if param else self.lock_span(sid))
            return 0x80000000, b""
        if ident == 3:
            text = self.opt("modules_text")
            if text is None:
                text = "IMAGE=%s&%s=%s" % (self.opt("image"), self.opt("module"), self.opt("module_version"))
            return 0x80000000, text.encode("ascii", "replace")[:79] + b"\0"
        if ident == 4:
            mode = {"1": 1, "2": 2}.get(self.live_status()[2], 0)
            words = [44, mode] + list(self.opt("wlan_words"))[:9]
            words += [0] * (11 - len(words))
            return 0x80000000, struct.pack(">11I", *words)
        if ident == 5:
            return (0x40000000 if self.opt("no_set_time") else 0x80000000), b""
        return 0x80000000, b""

    def lock_span(self, sid):
        return self.lock_param.get(sid, 2000) / 1000.0

    def handle(self, conn, peer, frame):
        length, ident, param = struct.unpack(">III", frame[:12])
        payload = frame[12:]
        text = payload.split(b"\0", 1)[0].decode("ascii", "replace")
        event = {"event": "tcp", "from": peer[0], "conn": peer[1], "length": length, "id": ident,
                 "param": param, "payload": text}
        if ident == 5:
            event["seconds"] = struct.unpack(">Q", payload[:8])[0]
            event["payload"] = payload[:8].hex()
        self.record(event)
        if self.opt("silent") or ident in self.opt("silent_ids") or self.rebooting():
            return True
        if self.opt("close") or ident in self.opt("close_ids"):
            return False
        if ident == 0:
            self.lock_param[text.split(";", 1)[1] if ";" in text else ""] = param
        if self.opt("refuse"):
            flag, body = 0x40000000, (self.response(self.opt("serials")[0]) if ident == 6 else b"")
        else:
            flag, body = self.command(ident, param, payload, text)
        delay_ids = self.opt("delay_ids")
        if self.opt("delay_ms") and (not delay_ids or ident in delay_ids):
            time.sleep(self.opt("delay_ms") / 1000.0)
        if ident in self.opt("stray_ids"):
            stray = struct.pack(">III", FRAME, 0x80000063, 0).ljust(FRAME, b"\0")
            end = time.monotonic() + 10
            while time.monotonic() < end and ident in self.opt("stray_ids"):
                try:
                    conn.sendall(stray)
                except OSError:
                    return False
                time.sleep(0.2)
        reply = struct.pack(">III", FRAME, ident | flag, 0) + body
        reply = reply.ljust(FRAME, b"\0")[:FRAME]
        try:
            if self.opt("wrong_id_first"):
                conn.sendall(struct.pack(">III", FRAME, 0x80000063, 0).ljust(FRAME, b"\0"))
            if self.opt("short_frame") or ident in self.opt("malformed_ids"):
                conn.sendall(reply[:100])
            elif self.opt("split_frame"):
                conn.sendall(reply[:60])
                time.sleep(0.05)
                conn.sendall(reply[60:])
            else:
                conn.sendall(reply)
        except OSError:
            return False
        return True

    def run(self):
        self.ready = threading.Event()
        self.tcp_ready = threading.Event()
        if self.args.address and not self.args.no_multicast:
            threading.Thread(target=self.multicast_loop, daemon=True).start()
        else:
            self.ready.set()
        if not self.args.no_tcp:
            threading.Thread(target=self.tcp_loop, daemon=True).start()
        else:
            self.tcp_ready.set()
        threading.Thread(target=self.watch_loop, daemon=True).start()
        if not self.args.no_http:
            try:
                self.web = web_interface.WebInterface(
                    self, self.args.tcp_address or self.args.address, self.args.http_port)
                self.web.start()
            except OSError as e:  # several simulated devices may share one address
                print("zelvorn_device: no web interface: %s" % e, file=sys.stderr)
        if self.args.announce_ms:
            threading.Thread(target=self.announce_loop, daemon=True).start()
        if self.args.other_pc_ms:
            threading.Thread(target=self.other_pc_loop, daemon=True).start()
        if not (self.ready.wait(5) and self.tcp_ready.wait(5)):
            print("zelvorn_device: could not open its sockets", file=sys.stderr)
            return 1
        print("ready", flush=True)
        while True:
            time.sleep(3600)


def put(buf, offset, size, text):
    # Devices carry 8-bit texts (Latin-1 here), not UTF-8.
    raw = text.encode("latin-1", "replace")[:size]
    buf[offset:offset + len(raw)] = raw


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--address", help="the device's own IPv4 address (multicast interface)")
    p.add_argument("--tcp-address", help="address of the command port (default --address)")
    p.add_argument("--serial", action="append", help="serial number (repeat for several)")
    p.add_argument("--type", default="Zelvorn")
    p.add_argument("--status", default="00100")
    p.add_argument("--clip", default="C01")
    p.add_argument("--alias", default="Workshop device")
    p.add_argument("--record", help="append one JSON line per received datagram or frame")
    p.add_argument("--control", help="JSON file of switches, re-read while running")
    p.add_argument("--announce-ms", type=int, default=0, help="also answer unasked every N ms")
    p.add_argument("--other-pc-ms", type=int, default=0, help="send another PC's request every N ms")
    p.add_argument("--answer-delay-ms", type=int, default=0)
    p.add_argument("--image", default="4.1r00-5431-479")
    p.add_argument("--module", default="DIAG")
    p.add_argument("--module-version", default="2.3.0")
    p.add_argument("--no-multicast", action="store_true")
    p.add_argument("--no-tcp", action="store_true")
    p.add_argument("--http-port", type=int, default=80, help="port of the web interface")
    p.add_argument("--no-http", action="store_true")
    p.add_argument("--upload-dir", help="folder where uploaded images and packages are stored")
    p.add_argument("--wlan-air", help="the air file shared with the PC's WLAN (default below ZELVORN_ROOT)")
    for flag in ("silent", "refuse", "short-frame", "split-frame", "close", "wrong-id-first",
                 "bad-length", "short-answer", "wrong-marker", "refuse-lock"):
        p.add_argument("--" + flag, action="store_true")
    args = p.parse_args()
    if not args.address and not args.tcp_address:
        p.error("--address or --tcp-address is needed")
    try:
        return Device(args).run()
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
