#!/usr/bin/env python3
"""Upload of a system image to the simulated device's web interface on
loopback: the locator's HTTP client (tools/upload_bench, CHttpClient's
multipart POST as the update sends it) against curl's command-line tool,
the same file and the same simulator in the same run, the runs of the two
interleaved. Prints both rates (median of the runs, whole request time), the
ratio (goal: ours at least 80 % of curl's) and the largest time between two
progress reports of our client (goal: at most 1 s).

    python3 benchmarks/locate/bench_upload.py [--build build-rel] [--runs 5] [--mib 64]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..")
SIM = os.path.join(SRC, "sim", "device", "zelvorn_device.py")
MAKE = os.path.join(SRC, "sim", "device", "make_update_file.py")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def curl_run(url, path, out):
    r = subprocess.run(["curl", "-s", "-S", "-o", out, "-w", "%{time_total}", "-H", "Expect:",
                        "-F", "FORM_ID=SUPD", "-F", "FORM_TRIGGER=submit",
                        "-F", "UPD_FW_FileBASEIMAGE=@" + path, "-F", "FORM_submit=update system-image", url],
                       capture_output=True, text=True, timeout=600)
    with open(out) as f:
        ok = r.returncode == 0 and "complete" in f.read()
    if not ok:
        raise RuntimeError("curl failed: %s %s" % (r.returncode, r.stderr))
    return float(r.stdout)


def ours_run(bench, host, path):
    r = subprocess.run([bench, host, path, "1"], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError("zupload_bench failed: %s %s" % (r.stdout, r.stderr))
    fields = dict(w.split("=", 1) for w in r.stdout.split())
    return float(fields["seconds"]), float(fields["max_gap_ms"])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build-rel")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--mib", type=int, default=64)
    a = p.parse_args()
    bench = os.path.join(a.build, "bin", "zupload_bench")
    if not os.path.exists(bench):
        sys.exit("no %s: build the tree first" % bench)
    if shutil.which("curl") is None:
        sys.exit("curl's command-line tool is not installed")
    work = tempfile.mkdtemp(prefix="zvbench.")
    sim = None
    try:
        image = os.path.join(work, "image.bin")
        subprocess.run([sys.executable, MAKE, "image", "9.9r00-bench", image, "--size", str(a.mib << 20)],
                       check=True)
        size = os.path.getsize(image)
        control = os.path.join(work, "control.json")
        with open(control, "w") as f:
            json.dump({"write_ms": 0}, f)  # the device answers at once: only the transfer counts
        port = free_port()
        sim = subprocess.Popen([sys.executable, SIM, "--tcp-address", "127.0.0.1", "--no-tcp", "--no-multicast",
                                "--http-port", str(port), "--control", control], stdout=subprocess.PIPE, text=True)
        if sim.stdout.readline().strip() != "ready":
            sys.exit("the simulator did not start")
        host = "127.0.0.1:%d" % port
        url = "http://%s/cgi-bin/fupload.cgi" % host
        ours, theirs, gaps = [], [], []
        ours_run(bench, host, image)  # warm the page cache and the simulator
        for _ in range(a.runs):
            seconds, gap = ours_run(bench, host, image)
            ours.append(size / seconds / 1e6)
            gaps.append(gap)
            theirs.append(size / curl_run(url, image, os.path.join(work, "answer.txt")) / 1e6)
        o, t = statistics.median(ours), statistics.median(theirs)
        print("Upload of a %d MiB image to the simulated device on loopback (median of %d runs)" % (a.mib, a.runs))
        print("  CHttpClient (zupload_bench)          %8.1f MB/s" % o)
        print("  curl command-line tool               %8.1f MB/s" % t)
        print("  ratio ours / curl                    %8.1f %%   (goal: at least 80 %%)" % (100.0 * o / t))
        print("  largest gap between progress reports %8.1f ms  (goal: at most 1000 ms)" % max(gaps))
        print("  runs, ours MB/s: %s" % " ".join("%.0f" % x for x in ours))
        print("  runs, curl MB/s: %s" % " ".join("%.0f" % x for x in theirs))
        verdicts = (("ours at least 80 % of curl's rate", o >= 0.8 * t),
                    ("at most 1000 ms between progress reports", max(gaps) <= 1000))
        for text, ok in verdicts:
            print("goal: %-50s %s" % (text, "met" if ok else "NOT met"))
        return 0 if all(ok for _, ok in verdicts) else 1
    finally:
        if sim is not None:
            sim.kill()
            sim.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
