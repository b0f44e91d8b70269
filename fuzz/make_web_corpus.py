#!/usr/bin/env python3
"""Writes the named seeds of web_answers_fuzz into fuzz/corpus_web_answers: one per
parser (first byte) with answers as the device gives them and broken ones.
The registry store seeds are written by zreg (build/bin, or --build DIR).

    python3 fuzz/make_web_corpus.py [--build build]
"""
import argparse
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus_web_answers")
KEY = "HKLM\\SOFTWARE\\Tessan Brannoc GmbH\\Zelvorn\\Module Versions\\DIAG\\2.3.0"


def store(zreg, values):
    """The store file that zreg writes for the entry's values."""
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ZELVORN_ROOT=root)
        for name, kind, data in values:
            subprocess.run([zreg, "add", KEY, "/v", name, "/t", kind, "/d", data], env=env, check=True,
                           capture_output=True)
        with open(os.path.join(root, "registry", "store.reg"), encoding="latin-1") as f:
            return f.read()


SEEDS = {
    "versions": (0, "VersionImage1=A&VersionImage2=B&SysBooted=2&UsrAppsRunning=DIAG 2.3.0"),
    "versions_full": (0, "VersionImage1=4.1r00-5431-479&VersionImage2=4.0r00&VersionRescue=r&VersionUBoot=u&"
                         "SysBooted=1&VersionRescue=r&VersionUBoot=u&UsrAppsAvailable=DIAG 2.3.0&"
                         "UsrAppsRunning=DIAG 2.3.0 DIAG-EXT 1.0\n"),
    "versions_bad": (0, "VersionImage99999999=x&VersionImage0=y&SysBooted=-7&&=&VersionImage&SysBooted"),
    "sysinfo": (1, "VersionSystem=4.1&VersionUBoot=u&VersionDIAG=2.3.0&Systime=2026-01-01 10:00:00&"
                   "CPUload=7&SDCfree=1&MEMfree=2"),
    "sysinfo_long": (1, "Uptime=" + "9" * 300 + "&&Uptime&=x"),
    "progress": (2, "\x28receiving upload\n\x64unpacking\n\x64unpacking . .\n\x64writing image 45%\n"
                    "\x64writing image 100%\n\x64::check:: ok"),
    "progress_odd": (2, "\x00 -5%\n\xff 99999999999999%\n\x64%  %\n"),
    "ioctl": (3, "Mode=2\r\nAck=1\r\nOK"),
    "ioctl_odd": (3, "\n\r\n==\r=x\n" + "a" * 500 + "=\n"),
}
ENTRIES = {
    "entry": [("Image File", "REG_SZ", "/img"), ("Image Version", "REG_SZ", "5.0"),
              ("Module Name", "REG_SZ", "DIAG"), ("Module File", "REG_SZ", "/pkg"),
              ("Module Version", "REG_SZ", "2.4.0"), ("Image Boot Timeout", "REG_DWORD", "60000")],
    "entry_wrong_types": [("Image File", "REG_DWORD", "1"), ("Update Timeout Image", "REG_SZ", "x")],
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    a = p.parse_args()
    zreg = os.path.join(a.build, "bin", "zreg")
    seeds = dict(SEEDS)
    for name, values in ENTRIES.items():
        seeds[name] = (4, store(zreg, values))
    seeds["entry_broken"] = (4, seeds["entry"][1].replace("V ", "V x", 2)[:-9])
    os.makedirs(OUT, exist_ok=True)
    for name, (kind, text) in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([kind]) + text.encode("latin-1"))
    print("wrote %d seeds to %s" % (len(seeds), OUT))


if __name__ == "__main__":
    main()
