"""`cmake --install <build> --prefix DIR` into a fresh DIR: exactly the
delivered programs, their versioned libraries and the headers, every file
with the run path $ORIGIN/../lib, as every program and library of the build
tree has (a copied tree starts zmsihost with its own libraries); the installed linkserv_j2534 serves a
client over the build tree's simulated J2534 device (registered with the
installed zreg), and the installed linkserv_vector loads the XL library of
its own installation, not the build tree's.

    python3 install_test.py <cmake program>"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import serverharness as h  # noqa: E402
import zvclient as zv  # noqa: E402

CMAKE = sys.argv.pop(1) if len(sys.argv) > 1 else "cmake"
PROGRAMS = ["instlaunch", "linkserv_j2534", "linkserv_vector", "rootedit", "zelvornapp", "zelvornset",
            "zelvorntray", "zreg"]
LIBRARIES = ["libkelvaneca", "libzelvorn_msi", "libzelvornlocate"]
HEADERS = ["j2534.h", "xl_api.h", "zelvornlocate.h"]
VERSION = "1.0.0"


def expected_files():
    files = {"bin/" + p for p in PROGRAMS} | {"include/zelvorn/" + f for f in HEADERS}
    for lib in LIBRARIES:
        files |= {"lib/%s.so" % lib, "lib/%s.so.1" % lib, "lib/%s.so.%s" % (lib, VERSION)}
    return files


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", path], stdout=subprocess.PIPE, check=True).stdout.decode()
    entries = {}
    for line in out.splitlines():
        if "(" in line and "[" in line:
            tag = line.split("(", 1)[1].split(")", 1)[0]
            entries.setdefault(tag, []).append(line.split("[", 1)[1].rsplit("]", 1)[0])
    return entries


def build_tree_elves():
    """Every ELF file in the build tree's bin/ and lib/ (links left out)."""
    found = []
    for sub in ("bin", "lib"):
        folder = os.path.join(h.build_dir(), sub)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(path)
    return found


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="zv-install-")
        run = subprocess.run([CMAKE, "--install", h.build_dir(), "--prefix", cls.prefix],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        cls.install_output = run.stdout.decode("latin-1")
        cls.install_code = run.returncode

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.install_code, 0, self.install_output)
        self.root = h.Root()

    def tearDown(self):
        self.root.remove()

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_the_delivered_files_and_nothing_else(self):
        found = set()
        for folder, _, names in os.walk(self.prefix):
            found |= {os.path.relpath(os.path.join(folder, n), self.prefix) for n in names}
        self.assertEqual(found, expected_files())
        for lib in LIBRARIES:
            self.assertEqual(os.readlink(self.installed("lib", lib + ".so.1")), "%s.so.%s" % (lib, VERSION))

    def test_run_paths_are_relative_to_the_installation(self):
        elves = [self.installed("bin", p) for p in PROGRAMS]
        elves += [self.installed("lib", "%s.so.%s" % (lib, VERSION)) for lib in LIBRARIES]
        # So does every program and library of the build tree, the
        # developer tools and simulators too: a copied tree still starts.
        elves += build_tree_elves()
        self.assertIn(h.program("zmsihost"), elves)
        for path in elves:
            with self.subTest(path):
                dyn = dynamic_section(path)
                self.assertEqual(dyn.get("RUNPATH"), ["$ORIGIN/../lib"])
                self.assertNotIn("RPATH", dyn)
        for lib in LIBRARIES:
            dyn = dynamic_section(self.installed("lib", lib + ".so"))
            self.assertEqual(dyn.get("SONAME"), [lib + ".so.1"])

    def test_a_copied_build_tree_starts_the_custom_action_host(self):
        # zmsihost, copied with the tree's lib/, takes the installer
        # stand-in library of its own copy, never the build tree's.
        tree = tempfile.mkdtemp(prefix="zv-tree-")
        self.addCleanup(shutil.rmtree, tree, True)
        shutil.copytree(os.path.join(h.build_dir(), "lib"), os.path.join(tree, "lib"), symlinks=True)
        os.makedirs(os.path.join(tree, "bin"))
        host = os.path.join(tree, "bin", "zmsihost")
        shutil.copy2(h.program("zmsihost"), host)
        env = self.root.env({"LD_LIBRARY_PATH": ""})
        ldd = subprocess.run(["ldd", host], env=env, stdout=subprocess.PIPE, check=True, text=True).stdout
        found = [line.split()[2] for line in ldd.splitlines() if line.split()[:2] == ["libzelvorn_msi.so.1", "=>"]]
        self.assertEqual([os.path.normpath(p) for p in found], [os.path.join(tree, "lib", "libzelvorn_msi.so.1")], ldd)
        run = subprocess.run([host, "--help"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.startswith(b"usage: zmsihost "))

    def serve_one_client(self, server, args, sub, env=None):
        """Starts an installed server, asks control `sub` and disconnects;
        returns the answer's value."""
        proc = h.Server(self.root, args, env, path=self.installed("bin", server))
        try:
            client = zv.Client(timeout=60)
        except OSError:
            proc.stop()
            self.fail("%s accepted no client: %s%s" % (server, proc.stdout, proc.stderr))
        client.send(zv.control(zv.LINK_NONE, sub))
        answer = client.next_non_log(timeout=30)
        client.close()
        self.assertEqual(proc.wait(), 0, proc.stderr)
        self.assertEqual((answer.kind, answer.sub), (zv.CONTROL_ANSWER, sub))
        return answer.value

    def test_installed_linkserv_j2534_serves_over_the_simulated_device(self):
        subprocess.run([self.installed("bin", "zreg"), "add", h.DEVICE_KEY + "\\" + h.DEVICE_NAME, "/v",
                        "FunctionLibrary", "/t", "REG_SZ", "/d", h.simulator_library(), "/f"],
                       env=self.root.env(), check=True, stdout=subprocess.DEVNULL)
        scenario = os.path.join(self.root.path, "vehicle.json")
        with open(scenario, "w") as f:
            f.write('{"battery_mv": 12345, "ecus": []}')
        # The battery voltage comes from the simulator's scenario.
        volts = self.serve_one_client("linkserv_j2534", [h.DEVICE_NAME], 5, {"ZELVORN_SIM_SCENARIO": scenario})
        self.assertEqual(volts, 12345)

    def test_installed_linkserv_vector_loads_the_xl_library_of_its_installation(self):
        env = {"LD_LIBRARY_PATH": ""}
        run = subprocess.run([self.installed("bin", "linkserv_vector")], env=self.root.env(env),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("libvxlapi.so: cannot open shared object file", run.stderr.decode("latin-1"))
        # With an XL library in its own lib/ (here the simulated one) it serves.
        shutil.copy(h.xl_library(), self.installed("lib", "libvxlapi.so"))
        try:
            self.serve_one_client("linkserv_vector", [], 0x80, env)
        finally:
            os.remove(self.installed("lib", "libvxlapi.so"))


if __name__ == "__main__":
    h.enter_private_network()
    unittest.main(verbosity=2)
