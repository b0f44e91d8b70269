"""A short sample session with linkserv_j2534 on the simulated J2534 device:
registers the device under the demo root, starts the server (in a private
network namespace when the system allows it, else on loopback), prints every
server message and ends cleanly.

    python3 tests/e2e/demo_session.py --build <build dir> --root <demo root>
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import serverharness as h  # noqa: E402
import zvclient as zv  # noqa: E402


def private_network_available():
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def show(step, client, settle=0.3):
    print("-> %s" % step)
    deadline = time.monotonic() + settle
    while True:
        m = client.recv(max(0.0, deadline - time.monotonic()))
        if m is None:
            return
        print("   <- %r" % m)


def session(client):
    steps = [
        ("log lines on (control 0x85)", zv.control(zv.LINK_NONE, 0x85, 1)),
        ("version (control 0x80)", zv.control(zv.LINK_NONE, 0x80)),
        ("battery voltage (control 5)", zv.control(zv.LINK_NONE, 5)),
        ("open ISO 15765-2 link 0", zv.open_link(0)),
        ("URID table for link 0", zv.urid_table(0, [zv.urid_entry(1, 0x7E8, 8)])),
        ("tester present 3E 00 on link 0", zv.comprimitive(0, 0x1001, data=b"\x3e\x00")),
        ("close link 0", zv.close_link(0)),
        ("log lines off", zv.control(zv.LINK_NONE, 0x85, 0)),
    ]
    for name, body in steps:
        client.send(body)
        show(name, client)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--in-private-net", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.environ["ZV_BUILD_DIR"] = os.path.abspath(args.build)

    if not args.in_private_net and os.environ.get("ZV_NO_PRIVATE_NET") != "1":
        if private_network_available():
            os.environ["ZV_PRIVATE_NET"] = "0"
            h.enter_private_network([a for a in sys.argv[1:]] + ["--in-private-net"])
        print("private network namespaces are not available; using loopback port %d" % zv.PORT)
    if args.in_private_net:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    root = h.Root(os.path.abspath(args.root))
    library = h.device_library()
    root.register_device(library=library)
    print("device %s registered under %s (ZELVORN_ROOT=%s)"
          % (library, h.DEVICE_KEY + "\\" + h.DEVICE_NAME, root.path))
    server = h.Server(root)
    try:
        client = zv.Client("::1")
    except OSError as error:
        code = server.wait()
        print("linkserv_j2534 did not accept a client (%s); exit code %d" % (error, code))
        print(server.stderr, end="")
        return 1
    print("connected to linkserv_j2534 on port %d" % zv.PORT)
    session(client)
    client.close()
    code = server.wait()
    print("client disconnected; linkserv_j2534 ended with exit code %d" % code)
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
