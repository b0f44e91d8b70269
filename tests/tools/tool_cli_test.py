"""Every developer tool answers -h and --help with its usage on standard
output and exit 0, and refuses an unknown option or command word with its
usage on standard error and exit 2, before it touches anything."""

import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.path.join(os.environ.get("ZV_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build"),
                   "bin")

THIS = os.path.abspath(__file__)

# Each tool and command lines that are refused as bad ones.
TOOLS = {
    "zreg": [["--no-such-option"], ["frobnicate", "HKLM\\Software\\X"], ["query", "HKLM\\Software\\X", "/x"],
             ["query", "NOHIVE\\Software"], [],
             # an unknown type; /t and /d without the value they belong to
             ["add", "HKLM\\Software\\X", "/v", "D", "/t", "REG_NOSUCHTYPE", "/d", "1"],
             ["add", "HKLM\\Software\\X", "/t", "REG_SZ", "/d", "data"], ["add", "HKLM\\Software\\X", "/d", "data"],
             ["query", "HKLM\\Software\\X", "/v", "D", "/t", "REG_SZ"]],
    "zmailslot": [["--no-such-option"], ["--timeout"], ["-x", "GETINFO"], ["--timeout", "abc"],
                  ["--timeout", "-1"], ["--timeout", "5000x"], ["--type", "abc", "GETINFO"]],
    "zlocate": [["--no-such-option", "list"], ["frobnicate"], ["-x", "list"], [],
                # a command without what it needs, or with a word for a number
                ["lock"], ["unlock"], ["modules"], ["request", "00000001", "DIAG"], ["ioctl", "00000001"],
                ["ioctl", "00000001", "abc"], ["wlanswitch", "00000001", "inf", "abc"], ["sleep", "abc"],
                ["lock", "00000001", "--hold", "abc"], ["--level", "abc", "list"], ["list", "--old", "more"]],
    "zmsihost": [["--no-such-option"], ["ReadIni", "--no-such-option", "x"], ["ReadIni", "--data"], []],
    "ztraymsg": [["--no-such-option"], ["frobnicate", "1"], ["progress", "1"], []],
    "ztrayrender": [["--no-such-option", "wait", "10"], ["frobnicate"], ["-x", "wait", "10"], []],
    "zwlan": [["--no-such-option"], ["frobnicate"], ["status"], []],
    "zv_reference": [["--no-such-option"], ["frobnicate"], [], ["codes", "comparams"]],
    # FILE exists: only the port or the count is wrong.
    "zupload_bench": [["--no-such-option", "127.0.0.1", "f"], ["127.0.0.1"], [],
                      ["127.0.0.1:99999", THIS], ["127.0.0.1:0", THIS], ["127.0.0.1:http", THIS], ["127.0.0.1:", THIS],
                      ["127.0.0.1:8080", THIS, "abc"], ["127.0.0.1:8080", THIS, "0"]],
}


class ToolCommandLines(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zv-tools-")
        self.env = dict(os.environ, ZELVORN_ROOT=self.root)
        self.env.pop("DISPLAY", None)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_tool(self, tool, args):
        return subprocess.run([os.path.join(BIN, tool)] + args, env=self.env, capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)

    def test_help_goes_to_standard_output_with_exit_0(self):
        for tool in TOOLS:
            for option in ("-h", "--help"):
                with self.subTest(tool=tool, option=option):
                    r = self.run_tool(tool, [option])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith("usage: " + tool + " "), r.stdout)
                    self.assertEqual(r.stderr, "")

    def test_bad_command_lines_get_the_usage_on_standard_error_and_exit_2(self):
        for tool, cases in TOOLS.items():
            for args in cases:
                with self.subTest(tool=tool, args=args):
                    r = self.run_tool(tool, args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertIn("usage: " + tool + " ", r.stderr)
        # Refused before anything was done: no registry store, no runtime folder.
        self.assertEqual(os.listdir(self.root), [])


class ZregAdd(unittest.TestCase):
    """An add whose data does not fit its type is refused (exit 1) before
    anything is written: no key for a new one, the old value for an old one."""

    BAD = [("REG_DWORD", "abc"), ("REG_DWORD", ""), ("REG_DWORD", "0x100000000"), ("REG_BINARY", "abc"),
           ("REG_BINARY", "zz")]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zv-zreg-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.env = dict(os.environ, ZELVORN_ROOT=self.root)

    def zreg(self, *args):
        return subprocess.run([os.path.join(BIN, "zreg")] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=30)

    def test_a_refused_add_changes_nothing(self):
        for kind, data in self.BAD:
            with self.subTest(kind=kind, data=data):
                r = self.zreg("add", "HKLM\\Software\\NewKey", "/v", "D", "/t", kind, "/d", data)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("zreg: invalid data for %s" % kind, r.stderr)
                self.assertEqual(os.listdir(self.root), [])  # not even a store
        self.assertEqual(self.zreg("add", "HKLM\\Software\\Old", "/v", "D", "/t", "REG_DWORD", "/d", "7").returncode, 0)
        store = os.path.join(self.root, "registry", "store.reg")
        with open(store, "rb") as f:
            before = f.read()
        for kind, data in self.BAD:
            with self.subTest(kind=kind, data=data, key="Old"):
                self.assertEqual(self.zreg("add", "HKLM\\Software\\Old\\Sub", "/v", "D", "/t", kind, "/d", data,
                                           "/f").returncode, 1)
                self.assertEqual(self.zreg("add", "HKLM\\Software\\Old", "/v", "D", "/t", kind, "/d", data,
                                           "/f").returncode, 1)
                with open(store, "rb") as f:
                    self.assertEqual(f.read(), before)
        self.assertIn("REG_DWORD    0x7", self.zreg("query", "HKLM\\Software\\Old", "/v", "D").stdout)
        self.assertNotEqual(self.zreg("query", "HKLM\\Software\\Old\\Sub").returncode, 0)


class ZregAddWithoutName(unittest.TestCase):
    """Data without /v or /ve has no value to go into: refused, not the key
    alone made with the data dropped."""

    def test_data_without_a_value_name_is_refused_and_nothing_is_made(self):
        root = tempfile.mkdtemp(prefix="zv-zreg-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, ZELVORN_ROOT=root)
        r = subprocess.run([os.path.join(BIN, "zreg"), "add", "HKLM\\Software\\K", "/t", "REG_SZ", "/d", "D"],
                           env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("/v NAME", r.stderr)
        self.assertEqual(os.listdir(root), [])
        # A bare add still makes the key alone, as reg.exe's does.
        r = subprocess.run([os.path.join(BIN, "zreg"), "add", "HKLM\\Software\\K"], env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)


class UnwritableRoot(unittest.TestCase):
    """A user who cannot write ZELVORN_ROOT learns which folder it is: the
    tools run in a user namespace without a mapping of the folder's owner,
    so no privilege lets them past its mode r-x."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zv-ro-")
        os.chmod(self.root, 0o555)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(os.chmod, self.root, 0o755)

    def as_other_user(self, tool, *args):
        env = dict(os.environ, ZELVORN_ROOT=self.root)
        return subprocess.run(["unshare", "--user", os.path.join(BIN, tool)] + list(args), env=env,
                              capture_output=True, text=True, timeout=30)

    def test_zreg_names_the_folder_it_could_not_write(self):
        r = self.as_other_user("zreg", "add", "HKLM\\Software\\PassThruSupport.04.04\\ZSIM", "/v",
                               "FunctionLibrary", "/t", "REG_SZ", "/d", "/x.so")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("zreg: creating the key failed with error", r.stderr)
        self.assertIn("cannot write in the folder %s" % self.root, r.stderr)
        self.assertIn("ZELVORN_ROOT", r.stderr)

    def test_zmailslot_names_the_folder_it_could_not_write(self):
        r = self.as_other_user("zmailslot", "--timeout", "100")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot write in the folder %s" % self.root, r.stderr)


class PcWlanSetup(unittest.TestCase):
    """The README's helper that sets up the PC's WLAN stand-in."""

    def test_one_interface_that_sees_the_workshop_with_both_profiles(self):
        root = tempfile.mkdtemp(prefix="zv-wlan-")
        self.addCleanup(shutil.rmtree, root, True)
        env = dict(os.environ, ZELVORN_ROOT=root, BUILD=os.path.dirname(BIN))
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zwlan",
                              "pc-wlan-setup.sh")
        subprocess.run([script, "00000007"], env=env, check=True, capture_output=True, timeout=60)

        def zwlan(*args):
            return subprocess.run([os.path.join(BIN, "zwlan")] + list(args), env=env, capture_output=True,
                                  text=True, check=True, timeout=30).stdout

        guid = "{5a1e0000-0000-4000-8000-000000000001}"
        self.assertTrue(zwlan("interfaces").startswith(guid + " "))
        self.assertIn("- Workshop profile=Workshop", zwlan("networks", guid))
        for name in ("Workshop", "ZV-00000007"):
            self.assertEqual(zwlan("has-profile", guid, name), "yes\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
