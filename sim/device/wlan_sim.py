"""The simulated device's WLAN.

The device works as its own access point ("WLAN.AP"), as a station of an
infrastructure network ("WLAN.Inf") or docked ("Dock"). Its web interface
answers the ioctls "GetWlanSettings" and "WlanModeSwitch".

It shares "the air" with the PC's Native Wi-Fi stand-in: the JSON file
<ZELVORN_ROOT>/run/wlan/air.json (or --wlan-air), read and written under an
flock on "<file>.lock" and replaced atomically. While that file exists the
device
  - puts its access point's network into the air in access-point mode and
    takes it out in the other modes (a PC connected to it loses it);
  - answers discovery only to a PC whose WLAN is connected to the network
    the device is on; docked it always answers;
  - shows its mode as the third status character: '1' access point,
    '2' infrastructure, '0' docked.
Without the file the device answers as before (no WLAN coupling).

Control-file keys (all optional):
  wlan_mode          "WLAN.AP" (default), "WLAN.Inf", "Dock" or anything else
  wlan_ap_ssid, wlan_ap_psk, wlan_inf_ssid, wlan_ap_country,
  wlan_inf_country, wlan_ap_enabled, wlan_inf_enabled (true/false),
  wlan_cert_expires  (null: the field is left out)
  wlan_fields        {name: value or null} added to / removed from the answer
  wlan_switch_ms     delay between the switch answer and the switch (200)
  faults:
  wlan_refuse_switch the switch request is answered without an Ack
  wlan_ignore_ack    the acknowledgement is answered but not taken
  wlan_never_shows   the device switches but never answers in its new mode
  wlan_wrong_answers garbled answers (lines without '=', an empty Ack)
Every ioctl and mode change is recorded as an event "wlan" (never the pass
phrase).
"""
import fcntl
import json
import os
import secrets
import threading
import time

import web_interface

DEFAULTS = {
    "wlan_mode": "WLAN.AP", "wlan_ap_ssid": None, "wlan_ap_psk": None, "wlan_inf_ssid": "Workshop",
    "wlan_ap_country": "DE", "wlan_inf_country": "DE", "wlan_ap_enabled": True,
    "wlan_inf_enabled": True, "wlan_cert_expires": "2027-06-30", "wlan_fields": {},
    "wlan_switch_ms": 200, "wlan_refuse_switch": False, "wlan_ignore_ack": False,
    "wlan_never_shows": False, "wlan_wrong_answers": False,
}


def now_ms():
    return int(time.time() * 1000)


class Air:
    """The shared air file."""

    def __init__(self, path):
        self.path = path

    def exists(self):
        return bool(self.path) and os.path.exists(self.path)

    def _locked(self, exclusive):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        fd = os.open(self.path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
        return fd

    def _read(self):
        try:
            with open(self.path) as f:
                air = json.load(f)
            return air if isinstance(air, dict) else None
        except (OSError, ValueError):
            return None

    def read(self):
        fd = self._locked(False)
        try:
            return self._read()
        finally:
            os.close(fd)

    def modify(self, change):
        fd = self._locked(True)
        try:
            air = self._read()
            if air is None:
                return
            change(air)
            tmp = "%s.tmp.%d.%s" % (self.path, os.getpid(), secrets.token_hex(4))
            with open(tmp, "w") as f:
                json.dump(air, f, indent=2)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(tmp, 0o644)
            os.replace(tmp, self.path)
        finally:
            os.close(fd)


def visible(air, guid, ssid):
    for n in air.get("networks", []):
        if isinstance(n, dict) and n.get("ssid") == ssid:
            seen = n.get("interfaces")
            if not isinstance(seen, list) or guid in seen:
                return True
    return False


def pc_networks(air):
    """The networks the PC's interfaces are connected to now, as the Native
    Wi-Fi stand-in resolves a connection's phases."""
    if air.get("radio") is False:
        return set()
    timing = air.get("timing_ms") if isinstance(air.get("timing_ms"), dict) else {}
    disconnect = timing.get("disconnect", 0)
    total = disconnect + timing.get("associate", 0) + timing.get("authenticate", 0)
    out = set()
    for i in air.get("interfaces", []):
        c = i.get("connection") if isinstance(i, dict) else None
        if not isinstance(c, dict) or not c.get("profile"):
            continue
        guid = i.get("guid")
        elapsed = now_ms() - c.get("since_ms", 0)
        if elapsed < disconnect:
            if c.get("previous_profile") and visible(air, guid, c.get("previous_ssid")):
                out.add(c.get("previous_ssid"))
        elif elapsed >= total and visible(air, guid, c.get("ssid")):
            out.add(c.get("ssid"))
    return out


class WlanSim:
    def __init__(self, device):
        self.device = device
        self.lock = threading.RLock()
        self.pending = None        # the switch waiting for its Ack
        self.hidden = False        # switched, but not answering (never_shows)
        self.mode_override = None  # the mode after a switch
        self.base_mode = None
        root = os.environ.get("ZELVORN_ROOT")
        path = device.args.wlan_air or (os.path.join(root, "run", "wlan", "air.json") if root else None)
        self.air = Air(path)
        for key, value in DEFAULTS.items():
            device.opts.setdefault(key, value)
        self.synced_mode = None

    def opt(self, name):
        return self.device.opt(name)

    def serial(self):
        return self.opt("serials")[0]

    def ap_ssid(self):
        return self.opt("wlan_ap_ssid") or "ZV-" + self.serial()

    def ap_psk(self):
        return self.opt("wlan_ap_psk") or "zelvorn-" + self.serial()

    def mode(self):
        base = self.opt("wlan_mode")
        with self.lock:
            if base != self.base_mode:  # set anew through the control file
                self.base_mode, self.mode_override = base, None
            return self.mode_override or base

    def network(self):
        mode = self.mode()
        if mode == "WLAN.AP":
            return self.ap_ssid()
        if mode == "WLAN.Inf":
            return self.opt("wlan_inf_ssid")
        return None

    # -- the air --------------------------------------------------------------
    def coupled(self):
        return self.air.exists()

    def sync(self):
        """Puts the access point into the air or takes it out, as the mode
        says; a PC connected to a network that leaves loses it."""
        if not self.coupled():
            return
        mode, ssid = self.mode(), self.ap_ssid()
        if (mode, ssid) == self.synced_mode:
            return
        self.synced_mode = (mode, ssid)
        serial = self.serial()

        def change(air):
            nets = [n for n in air.get("networks", []) if n.get("owner") != "device " + serial]
            if mode == "WLAN.AP":
                nets.append({"ssid": ssid, "owner": "device " + serial})
            air["networks"] = nets
            present = {n.get("ssid") for n in nets}
            for i in air.get("interfaces", []):
                c = i.get("connection")
                if isinstance(c, dict) and c.get("ssid") and c.get("ssid") not in present:
                    i["connection"] = {}
        self.air.modify(change)
        self.device.record({"event": "wlan", "what": "mode", "mode": mode})

    def reachable(self):
        """Whether the PC can reach the device at all."""
        if not self.coupled():
            return True
        self.sync()
        if self.mode() == "Dock":
            return True
        if self.hidden:
            return False
        air = self.air.read()
        return air is not None and self.network() in pc_networks(air)

    def status_char(self, given):
        if not self.coupled():
            return given
        return {"WLAN.AP": "1", "WLAN.Inf": "2"}.get(self.mode(), "0")

    # -- ioctls ---------------------------------------------------------------
    def settings(self):
        if self.opt("wlan_wrong_answers"):
            return b"Mode\r\nWLAN.AP.SSID\r\n<html>busy</html>\r\n"
        fields = [("Mode", self.mode()), ("WLAN.AP.SSID", self.ap_ssid()), ("WLAN.AP.PSK", self.ap_psk()),
                  ("WLAN.AP.Country", self.opt("wlan_ap_country")),
                  ("WLAN.AP.Enabled", "true" if self.opt("wlan_ap_enabled") else "false"),
                  ("WLAN.Inf.SSID", self.opt("wlan_inf_ssid")),
                  ("WLAN.Inf.Country", self.opt("wlan_inf_country")),
                  ("WLAN.Inf.Enabled", "true" if self.opt("wlan_inf_enabled") else "false"),
                  ("WLAN.Inf.Cert.Expires", self.opt("wlan_cert_expires"))]
        extra = self.opt("wlan_fields") or {}
        fields = [(k, v) for k, v in fields if k not in extra] + list(extra.items())
        return "".join("%s=%s\r\n" % (k, v) for k, v in fields if v is not None).encode("latin-1", "replace")

    def get_settings(self, web, pairs):
        self.sync()
        self.device.record({"event": "wlan", "what": "settings", "mode": self.mode()})
        return 200, self.settings()

    def mode_switch(self, web, pairs):
        self.sync()
        fields = dict(pairs)
        if "Ack" in fields:
            return self.acknowledge(fields["Ack"])
        wanted, timeout = fields.get("Mode"), fields.get("Timeout", "")
        self.device.record({"event": "wlan", "what": "switch", "mode": wanted, "timeout": timeout})
        if self.opt("wlan_wrong_answers"):
            return 200, b"Ack=\r\nswitching\r\n"
        enabled = {"WLAN.AP": self.opt("wlan_ap_enabled"), "WLAN.Inf": self.opt("wlan_inf_enabled")}
        if (self.opt("wlan_refuse_switch") or wanted not in enabled or not enabled[wanted]
                or self.mode() == "Dock" or not timeout.isdigit()):
            return 200, b"Error=switch refused\r\n"
        ack = secrets.token_hex(4)
        with self.lock:
            self.pending = {"ack": ack, "old": self.mode(), "new": wanted,
                            "deadline": time.monotonic() + int(timeout)}
        threading.Thread(target=self.switch, args=(ack,), daemon=True).start()
        return 200, ("Ack=%s\r\n" % ack).encode()

    def switch(self, ack):
        time.sleep(self.opt("wlan_switch_ms") / 1000.0)
        with self.lock:
            p = self.pending
            if p is None or p["ack"] != ack:
                return
            self.mode_override = p["new"]
            self.hidden = bool(self.opt("wlan_never_shows"))
        self.sync()
        while True:
            time.sleep(0.05)
            with self.lock:
                p = self.pending
                if p is None or p["ack"] != ack:
                    return
                if time.monotonic() < p["deadline"]:
                    continue
                # Not acknowledged in time: back to the old mode.
                self.pending = None
                self.mode_override = p["old"]
                self.hidden = False
            self.device.record({"event": "wlan", "what": "revert", "mode": p["old"]})
            self.sync()
            return

    def acknowledge(self, ack):
        with self.lock:
            p = self.pending
            taken = p is not None and p["ack"] == ack and not self.opt("wlan_ignore_ack")
            if taken:
                self.pending = None
        self.device.record({"event": "wlan", "what": "ack", "taken": taken})
        if p is None or p["ack"] != ack:
            return 200, b"Error=unknown Ack\r\n"
        return 200, b"OK\r\n"


def attach(device):
    sim = WlanSim(device)
    web_interface.IOCTLS["GetWlanSettings"] = lambda web, pairs: sim.get_settings(web, pairs)
    web_interface.IOCTLS["WlanModeSwitch"] = lambda web, pairs: sim.mode_switch(web, pairs)
    return sim
