#!/usr/bin/env python3
"""End to end: DeviceIoctl through zlocate against simulated devices in a
private network namespace, where the web interface fails: a device whose
web interface closes every ioctl without an answer gets the post and its
ten retries 1000 ms apart, then 1; a device whose web port refuses
connections gets eleven attempts 1000 ms apart; one that accepts and never
answers ends with the attempt's bound of 10 000 ms. The time goes by in
pauses and the attempt's bound, so the lower limits hold on any machine."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discovery"))
from e2e_locate import Locate, control as device_control, devices, locator_settings  # noqa: E402
from nsharness import run_in_namespace, wait_for  # noqa: E402

POSTS = 11  # one post and ten retries
PAUSE_MS = 1000
ATTEMPT_S = 10.0


def control(path, **faults):
    """The web interface's faults: the ones not named are switched off."""
    device_control(path, **dict({"web_empty": [], "web_hang": []}, **faults))


def http_events(rec):
    with open(rec) as f:
        return [e for e in (json.loads(line) for line in f) if e["event"] == "http"]


def scenario(e):
    locator_settings(e)
    rec1, ctl1 = e.simulator(e.device_namespace(1), "dev1", "--address", "10.77.1.2", "--serial", "00000001")
    # The second device's web interface listens elsewhere: port 80 refuses.
    e.simulator(e.device_namespace(2), "dev2", "--address", "10.77.2.2", "--serial", "00000002",
                "--http-port", "8080")
    control(ctl1)
    z = Locate(e, os.path.join(e.root, "zlocate.log"))
    wait_for("both devices", lambda: sorted(d["serial"] for d in devices(z("list")[1])) == ["00000001", "00000002"])

    code, out = z("deviceioctl 00000001 GetWlanSettings")
    assert code == 0 and "Mode=WLAN.AP" in out, out
    assert [ev["path"] for ev in http_events(rec1)] == ["/ioctl/GetWlanSettings"]

    # Empty answers: eleven posts, each pause at least 1000 ms, then 1.
    control(ctl1, web_empty=["GetWlanSettings"])
    before = len(http_events(rec1))
    code, out = z("deviceioctl 00000001 GetWlanSettings Mode=WLAN.Inf")
    assert code == 1 and "error: Server returned nothing (no headers, no data)" in out, out
    posts = http_events(rec1)[before:]
    assert [ev.get("fault") for ev in posts] == ["empty"] * POSTS, posts
    assert all(ev["fields"] == [["Mode", None, 8]] for ev in posts), posts
    gaps = [b["t_ms"] - a["t_ms"] for a, b in zip(posts, posts[1:])]
    assert min(gaps) >= PAUSE_MS - 1, gaps  # the record's stamps are rounded to 0.1 ms
    control(ctl1)
    assert z("deviceioctl 00000001 GetWlanSettings")[0] == 0
    assert len(http_events(rec1)) == before + POSTS + 1

    # A refused connection: eleven attempts, ten pauses of 1000 ms.
    refused = "curl(http://10.77.2.2/ioctl/GetWlanSettings) returned Couldn't connect to server"
    t0 = time.monotonic()
    code, out = z("deviceioctl 00000002 GetWlanSettings")
    took = time.monotonic() - t0
    assert code == 1 and "error: Couldn't connect to server" in out, out
    assert e.trace().count(refused) == POSTS, e.trace()[-3000:]
    assert took >= (POSTS - 1) * PAUSE_MS / 1000.0, took

    # Accepted and never answered: the attempt ends at its bound, with the
    # transfer's time-out, which is not retried.
    control(ctl1, web_hang=["GetWlanSettings"])
    before = len(http_events(rec1))
    t0 = time.monotonic()
    code, out = z("deviceioctl 00000001 GetWlanSettings")
    took = time.monotonic() - t0
    assert code == 1 and "error: Timeout was reached" in out, out
    assert [ev.get("fault") for ev in http_events(rec1)[before:]] == ["hang"]
    # libcurl times the attempt on the raw monotonic clock, which may run
    # apart from this one by the time service's slew.
    assert ATTEMPT_S - 0.1 <= took < 3 * ATTEMPT_S, took
    control(ctl1)
    assert z("deviceioctl 00000001 GetWlanSettings")[0] == 0
    assert z.close() == 0


if __name__ == "__main__":
    sys.exit(run_in_namespace(__file__, scenario))
