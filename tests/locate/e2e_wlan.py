#!/usr/bin/env python3
"""End to end: the device's WLAN through libzelvornlocate.so (zlocate) in a
private network namespace. zelvornapp finds the simulated devices by
multicast; the PC's WLAN is the Native Wi-Fi stand-in, whose air file the
device simulator shares: in access-point mode the device's network is in the
air, and the device answers discovery only while the PC is on the network
the device is on. The settings read, a switch to infrastructure and back to
access point, a switch whose new mode never shows (the device and the PC go
back: 9), a web interface that accepts and never answers (bounded), a
refused switch (15) and a docked device (13)."""
import json
import os
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "discovery"))
sys.path.insert(0, HERE)
from nsharness import BIN, run_in_namespace, wait_for  # noqa: E402
from e2e_locate import Locate, devices, locator_settings  # noqa: E402

GUID = "{5a1e0000-0000-4000-8000-00000000e2e0}"


def profile_xml(ssid, key):
    return ('<?xml version="1.0"?>\n<WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1">\n'
            "<name>%s</name><SSIDConfig><SSID><name>%s</name></SSID></SSIDConfig>\n"
            "<connectionType>ESS</connectionType><connectionMode>manual</connectionMode>\n"
            "<MSM><security><authEncryption><authentication>WPA2PSK</authentication>"
            "<encryption>AES</encryption><useOneX>false</useOneX></authEncryption>"
            "<sharedKey><keyType>passPhrase</keyType><protected>false</protected>"
            "<keyMaterial>%s</keyMaterial></sharedKey></security></MSM>\n</WLANProfile>\n" % (ssid, ssid, key))


def wlan_events(rec, what=None):
    with open(rec) as f:
        evs = [json.loads(line) for line in f if '"wlan"' in line]
    return [e for e in evs if e.get("event") == "wlan" and (what is None or e["what"] == what)]


def wlan_events_http(rec):
    with open(rec) as f:
        return [e for e in (json.loads(line) for line in f) if e.get("event") == "http"]


def control(path, **changes):
    with open(path, "w") as f:
        json.dump(changes, f)
    time.sleep(0.2)


def scenario(e):
    locator_settings(e)

    def zwlan(*args, check=True):
        r = subprocess.run([os.path.join(BIN, "zwlan")] + list(args), env=e.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError("zwlan %s: %s" % (args, r.stderr))
        return r.stdout

    def pc_on():
        r = subprocess.run([os.path.join(BIN, "zwlan"), "status", GUID], env=e.env, capture_output=True, text=True)
        fields = dict(w.split("=", 1) for w in r.stdout.split()) if r.returncode == 0 else {}
        return fields.get("ssid") if fields.get("state") == "1" else None

    # The PC's WLAN: one interface that sees the workshop network, with the
    # PC's profile for it; connections take 300 ms.
    air = os.path.join(e.root, "run", "wlan", "air.json")
    os.makedirs(os.path.dirname(air), exist_ok=True)
    with open(air, "w") as f:
        json.dump({"radio": True, "timing_ms": {"disconnect": 100, "associate": 100, "authenticate": 100},
                   "interfaces": [{"guid": GUID, "description": "Simulated WLAN"}],
                   "networks": [{"ssid": "Workshop", "owner": "workshop"}]}, f)
    for ssid, key in (("Workshop", "workshop key"), ("ZV-00000001", "zelvorn-00000001")):
        path = os.path.join(e.root, ssid + ".xml")
        with open(path, "w") as f:
            f.write(profile_xml(ssid, key))
        zwlan("set-profile", GUID, path)
        os.unlink(path)

    d1, d2 = e.device_namespace(1), e.device_namespace(2)
    rec1, ctl1 = e.simulator(d1, "dev1", "--address", "10.77.1.2", "--serial", "00000001")
    rec2, ctl2 = e.simulator(d2, "dev2", "--address", "10.77.2.2", "--serial", "00000002")
    control(ctl2, wlan_mode="Dock")

    # The device's access point shows in the air; the PC joins it.
    wait_for("the device's access point", lambda: "ZV-00000001" in zwlan("networks", GUID))
    zwlan("connect", GUID, "ZV-00000001")
    wait_for("PC on the access point", lambda: pc_on() == "ZV-00000001")

    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    started = time.monotonic()

    def status_of(serial):
        for d in devices(z("list")[1]):
            if d["serial"] == serial:
                return d["status"]
        return None

    wait_for("both devices listed", lambda: status_of("00000001") == "00100" and status_of("00000002") == "00000")

    code, out = z("wlaninfo 00000001")
    assert code == 0 and out == ["Inf.SSID='Workshop' AP.SSID='ZV-00000001' Mode='AP' CertExpire='2027-06-30'"], out

    # To infrastructure: the device leaves its access point, the PC follows
    # to the workshop network, finds the device there and acknowledges.
    code, out = z("wlanswitch 00000001 inf 10")
    assert code == 0, out
    assert pc_on() == "Workshop"
    assert "ZV-00000001" not in zwlan("networks", GUID)
    switch = wlan_events(rec1, "switch")[-1]
    assert switch["mode"] == "WLAN.Inf" and switch["timeout"] == "10", switch
    assert wlan_events(rec1, "ack")[-1]["taken"] is True
    wait_for("listed in infrastructure mode", lambda: status_of("00000001") == "00200")
    code, out = z("wlaninfo 00000001")
    assert code == 0 and "Mode='Inf'" in out[0], out

    # Back to access point: the library sets the PC's profile of the access
    # point (owner-only, the pass phrase never logged) and connects to it.
    code, out = z("wlanswitch 00000001 ap 10")
    assert code == 0, out
    assert pc_on() == "ZV-00000001"
    wait_for("listed in access-point mode", lambda: status_of("00000001") == "00100")
    store = os.path.join(e.root, "drives", "c", "ProgramData", "Microsoft", "Wlansvc", "Profiles", "Interfaces",
                         GUID, "profiles.json")
    assert stat.S_IMODE(os.stat(store).st_mode) == 0o600
    with open(store) as f:
        profiles = {p["name"]: p for p in json.load(f)["profiles"]}
    assert "<keyMaterial>zelvorn-00000001</keyMaterial>" in profiles["ZV-00000001"]["xml"]
    assert "zelvorn-00000001" not in e.trace()
    assert not wlan_events(rec1, "revert")

    # A new mode that never shows: the PC follows, does not find the device,
    # goes back when the device, never acknowledged, returns to its access
    # point, and finds it there: 9 after about two time-outs.
    control(ctl1, wlan_never_shows=True)
    t0 = time.monotonic()
    code, out = z("wlanswitch 00000001 inf 3")
    took = time.monotonic() - t0
    assert code == 9 and "error: WLAN mode switch failed, switch back success" in out, out
    assert 3 <= took < 12, took
    assert wlan_events(rec1, "revert")[-1]["mode"] == "WLAN.AP"
    assert pc_on() == "ZV-00000001"
    wait_for("listed in access-point mode again", lambda: status_of("00000001") == "00100")

    # A web interface that accepts and never answers: the settings read ends
    # with the transfer's time-out after the ioctls' 10 000 ms; a switch ends
    # within its own time-out whether the settings or the switch request
    # hangs, and nothing changes.
    control(ctl1, wlan_never_shows=False, web_hang=["GetWlanSettings"])
    t0 = time.monotonic()
    code, out = z("wlaninfo 00000001")
    took = time.monotonic() - t0
    assert code == 1 and "error: Timeout was reached" in out and took >= 9.9, (out, took)
    for hung, result, text in (("GetWlanSettings", 1, "PC WLAN not available or not activated"),
                               ("WlanModeSwitch", 15, "other error")):
        control(ctl1, web_hang=[hung])
        switches = len(wlan_events(rec1, "switch"))
        t0 = time.monotonic()
        code, out = z("wlanswitch 00000001 inf 2")
        took = time.monotonic() - t0
        assert code == result and "error: " + text in out, (hung, out)
        # Well inside the 10 000 ms a request would have on its own.
        assert 2 <= took < 9, (hung, took)
        assert len(wlan_events(rec1, "switch")) == switches and pc_on() == "ZV-00000001", hung
    hung = [e for e in wlan_events_http(rec1) if e["status"] is None]
    assert [e["path"] for e in hung] == ["/ioctl/GetWlanSettings"] * 2 + ["/ioctl/WlanModeSwitch"], hung
    control(ctl1, web_hang=[])

    # The same requests answered with nothing at all (an empty reply), and the
    # acknowledgement hung or answered with nothing: a switch whose
    # acknowledgement did not go through did not happen. The device, never
    # acknowledged, returns to its access point and the PC goes back with it:
    # 9, never 0.
    for fault, hung, result, text in (("web_empty", "GetWlanSettings", 1, "PC WLAN not available or not activated"),
                                      ("web_empty", "WlanModeSwitch", 15, "other error"),
                                      ("web_hang", "WlanModeSwitch:Ack", 9,
                                       "WLAN mode switch failed, switch back success"),
                                      ("web_empty", "WlanModeSwitch:Ack", 9,
                                       "WLAN mode switch failed, switch back success")):
        control(ctl1, **{fault: [hung]})
        switches = len(wlan_events(rec1, "switch"))
        reverts = len(wlan_events(rec1, "revert"))
        code, out = z("wlanswitch 00000001 inf 3")
        assert code == result and "error: " + text in out, (fault, hung, code, out)
        assert pc_on() == "ZV-00000001", (fault, hung, pc_on())
        if hung.endswith(":Ack"):
            assert wlan_events(rec1, "revert")[-1]["mode"] == "WLAN.AP", (fault, hung)
            assert len(wlan_events(rec1, "revert")) == reverts + 1, (fault, hung)
        else:
            assert len(wlan_events(rec1, "switch")) == switches, (fault, hung)
        faulted = [e for e in wlan_events_http(rec1) if e["status"] is None]
        assert faulted[-1]["fault"] == fault[len("web_"):], (fault, hung, faulted[-1])
        control(ctl1, **{fault: []})
        wait_for("listed in access-point mode again", lambda: status_of("00000001") == "00100")

    # A refused switch changes nothing; a docked device is not switched.
    control(ctl1, wlan_refuse_switch=True)
    code, out = z("wlanswitch 00000001 inf 3")
    assert code == 15 and "error: other error" in out, out
    assert pc_on() == "ZV-00000001"
    code, out = z("wlanswitch 00000002 inf 3")
    assert code == 13 and "error: WLAN switching on base station not allowed" in out, out
    assert not wlan_events(rec2, "switch")

    z("sleep 0")  # the session's exit status is its last command's code
    assert z.close() == 0
    print("scenario took %.1f s" % (time.monotonic() - started))


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
