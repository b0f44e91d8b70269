#!/usr/bin/env python3
"""End-to-end installations with the real instlaunch, rootedit and the setup
stand-ins: each run is checked by the tree below ZELVORN_ROOT, the registry
store, the install log and the exit code, and the root description file by
xmllint against the schema written beside it."""
import hashlib
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instlaunch_e2e import BIN, INSTLAUNCH, LOG_FOLDER, Machine  # noqa: E402

ROOT_FILE = "C:\\ProgramData\\D-PDU API\\pdu_api_root.xml"
DEFAULT_GLOBAL = "C:\\Program Files (x86)\\Kelvane\\D-PDU API\\1.20.041"
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane D-PDU API V%s %s"
PACKAGE = "HKLM\\Software\\Kelvane\\D-PDU API\\1.20.041\\Installer"
DOWNLOADS = "C:\\Users\\t\\Downloads\\"
GUARD = "730514"
LIBRARY = DEFAULT_GLOBAL + "\\Daxel\\PDUAPI_KelvaneAG_1.20.041.dll"
OLD_INI = "C:\\ProgramData\\Kelvane\\D-PDU API\\1.20.030\\d-pduapi.ini"
NEW_INI = "C:\\ProgramData\\Kelvane\\D-PDU API\\1.20.041\\d-pduapi.ini"


def wait_until(what, cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Flow(unittest.TestCase):
    def setUp(self):
        self.m = Machine()

    def tearDown(self):
        self.m.close()

    # --- what the machine holds -------------------------------------------------

    def scenario(self, text):
        self.m.put(DOWNLOADS + "innersetup.ini", "[Scenario]\r\n" + text)

    def tree(self):
        """Every file and folder below the drives, the log folder and the
        temporary folder left out, with a digest of each file."""
        top = os.path.join(self.m.root, "drives")
        skip = {os.path.normcase(self.m.host(LOG_FOLDER)), os.path.normcase(self.m.host("C:\\KelvaneInstTemp"))}
        out = {}
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.normcase(os.path.join(folder, d)) not in skip]
            rel = os.path.relpath(folder, top)
            out[rel + "/"] = None
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    out[os.path.join(rel, name)] = hashlib.sha256(f.read()).hexdigest()
        return out

    def store(self):
        with open(os.path.join(self.m.root, "registry", "store.reg"), "rb") as f:
            return f.read()

    def query(self, key, name):
        q = self.m.zreg("query", key, "/v", name)
        if q.returncode != 0:
            return None
        for line in q.stdout.splitlines():
            parts = line.strip().split("    ")
            if len(parts) >= 3 and parts[0] == name:
                return parts[2]
        return ""

    def key_exists(self, key):
        return self.m.zreg("query", key).returncode == 0

    def read(self, win, mode="r"):
        with open(self.m.host(win), mode, **({} if "b" in mode else {"newline": ""})) as f:
            return f.read()

    def exists(self, win):
        return os.path.exists(self.m.host(win))

    def journal(self, name):
        path = os.path.join(self.m.root, "sim", name + ".journal")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def assertRootFileValid(self):
        """Well-formed and valid against the pdu.xsd beside it (xmllint)."""
        host = self.m.host(ROOT_FILE)
        xsd = os.path.join(os.path.dirname(host), "pdu.xsd")
        r = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd, host],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)

    def short_names(self):
        import re
        return re.findall(r"<SHORT_NAME>([^<]*)</SHORT_NAME>", self.read(ROOT_FILE))

    def assertLog(self, line):
        """A line of the log; a line may follow another's text when that
        text ended without a line end."""
        lines = self.m.log_lines()
        if line in lines or any(l.endswith("] " + line) for l in lines):
            return
        self.fail("not in the install log: %r\n%s" % (line, "\n".join(lines[-40:])))

    def assertSummary(self, **steps):
        names = {"temp": "Temp files", "physical": "Physical installation", "local": "Local installation",
                 "root": "Creation and writing to root file", "entry": "Creation of \"Program Files\" entry"}
        lines = self.m.log_lines()
        last = len(lines) - 1 - lines[::-1].index("Install summary:")
        tail = lines[last:]
        for key, (creation, removal) in steps.items():
            self.assertIn("%s  creation : %s." % (names[key], creation), tail)
            if removal is not None:
                self.assertIn("%s  removal : %s." % (names[key], removal), tail)

    # --- installations ----------------------------------------------------------

    def test_fresh_graphical_install(self):
        self.assertEqual(self.m.instlaunch(["/Custom=1"]), 0)
        self.assertLog("Version 1.20.041 is not yet installed, ShortName Tovu_D_PDU_API_1_20_041 is not installed. "
                       "Creating a physical installation.")
        self.assertLog("Commencing with graphical setup...")
        self.assertLog("Successfully installed D-PDU API Version 1.20.041, SHORT_NAME \"Tovu_D_PDU_API_1_20_041\".")
        self.assertNotIn("Setup exit with code 0.", self.m.log_lines())
        self.assertSummary(temp=("Succeeded", "Succeeded"), physical=("Succeeded", "Not tried"),
                           local=("Succeeded", None), root=("Succeeded", None), entry=("Succeeded", None))
        # The user's own arguments reach the setup; nothing of a silent run does.
        self.assertEqual(self.journal("innersetup"), ["/Custom=1"])
        # rootedit's lines continue the same log.
        self.assertIn(b"] >>>> Continue with new trace block.", self.m.log_bytes())
        self.assertLog("argv[6]=\"C:\\ProgramData\\D-PDU API\"")

        # The global folder is also the local one.
        for name in ("u2bat.tmpl", "u2txt.tmpl", "UNINSTBAT.tmpl", "RemLaunchexe.tmpl", "u2.bat", "UNINST.BAT",
                     "RemLaunch.exe", "ShortName.txt", "InstallCount.txt", "Version.txt"):
            self.assertTrue(self.exists(DEFAULT_GLOBAL + "\\" + name), name)
        self.assertEqual(self.read(DEFAULT_GLOBAL + "\\Version.txt"), "1.20.041")
        self.assertEqual(self.read(DEFAULT_GLOBAL + "\\ShortName.txt"), "Tovu_D_PDU_API_1_20_041")
        self.assertFalse(self.exists("C:\\KelvaneInstTemp"))

        self.assertEqual(self.query("HKLM\\Software\\D-PDU API", "Root File"), ROOT_FILE)
        self.assertRootFileValid()
        self.assertEqual(self.short_names(), ["Tovu_D_PDU_API_1_20_041"])
        self.assertIn("file:///C:/Program Files (x86)/Kelvane/D-PDU API/1.20.041/daxel/PDUAPI_KelvaneAG_1.20.041.dll",
                      self.read(ROOT_FILE))
        xsd = self.read("C:\\ProgramData\\D-PDU API\\pdu.xsd", "rb")
        self.assertNotIn(b"\n", xsd.replace(b"\r\n", b""))

        entry = UNINSTALL % ("1.20.041", "Tovu_D_PDU_API_1_20_041")
        self.assertEqual(self.query(entry, "UninstallString"), "\"%s\\uninst.bat\"" % DEFAULT_GLOBAL)
        self.assertEqual(self.query(entry, "DisplayName"), "Kelvane D-PDU API V1.20.041 Tovu_D_PDU_API_1_20_041")
        self.assertEqual(self.query(entry, "Publisher"), "Kelvane Automotive Electronics GmbH")
        self.assertEqual(self.query(entry, "NoModify"), "0x1")
        self.assertRegex(self.query(entry, "InstallDate"), r"^\d{8}$")

        driver = "HKLM\\Software\\Kelvane\\TovuDriver\\Installer"
        self.assertEqual(self.query(driver, "DriverInstallDir"), "C:\\Windows\\SysWOW64")
        self.assertEqual(self.query(driver, "DriverDataDir"), "C:\\ProgramData\\Kelvane\\Tovudriver\\")
        ini = self.read("C:\\ProgramData\\Kelvane\\Tovudriver\\tovudriver.ini", "rb")
        self.assertEqual(ini, b"[fernlo]\r\nCLOSE_OPEN_WAIT=1000\r\nCONNECT_RETRY_COUNTER=0\r\n[tovutcp]\r\n"
                              b"COMPAT_MODE=1\r\n[DriverPackage]\r\nInstallPath=C:\\Windows\\SysWOW64\\\r\n"
                              b"[SysLoad]\r\nTraceMode=0x8000\r\nTraceLevel=0x0001\r\n")

        # The same run again: known short name, version installed: 10, nothing changed.
        before, store = self.tree(), self.store()
        self.assertEqual(self.m.instlaunch([]), 10)
        self.assertLog("Verifying and repairing installation.")
        self.assertEqual(self.tree(), before)
        self.assertEqual(self.store(), store)

    def run_second_while_first_is_in_its_setup(self, args, second_args=None, kill_first=False):
        """Starts a run whose embedded setup the test holds inside its run,
        then, once it is there (and, with kill_first, once the first
        instlaunch alone has been killed), a second run; gives both exit
        codes."""
        hold = "C:\\hold"
        self.m.put(hold, "")
        self.scenario("HoldWhile=%s\r\n" % hold)
        runs = [self.m.start(INSTLAUNCH, args)]
        try:
            wait_until("the first run in its embedded setup", lambda: len(self.journal("innersetup")) == 1)
            if kill_first:
                runs[0].proc.kill()
                runs[0].proc.wait()
            # The second run's log gets a name of its own (a run in the same
            # second of time cannot open the first one's log and ends with 1).
            stamp = self.m.install_logs()[0][:19]
            wait_until("the next second", lambda: time.strftime("%Y-%m-%d_%H.%M.%S") > stamp)
            runs.append(self.m.start(INSTLAUNCH, args if second_args is None else second_args))
            wait_until("the second run's end or its own setup",
                       lambda: runs[1].proc.poll() is not None or len(self.journal("innersetup")) > 1)
            self.assertEqual(len(self.journal("innersetup")), 1, "the second run ran a setup of its own")
        finally:
            os.unlink(self.m.host(hold))
            codes = [run.exit_code() for run in runs]
            wait_until("the embedded setups' end", lambda: not self.programs_running_from("C:\\KelvaneInstTemp"))
        return codes

    def test_a_second_run_leaves_the_first_ones_folder_and_installation_alone(self):
        rows = [("silent", ["/qb!", "/shortName=First", "/localDir=C:\\L\\First"], "First", "C:\\L\\First"),
                ("graphical", [], "Tovu_D_PDU_API_1_20_041", DEFAULT_GLOBAL)]
        for kind, args, name, local in rows:
            with self.subTest(kind):
                self.m.close()
                self.m = Machine()
                first, second = self.run_second_while_first_is_in_its_setup(args)
                # The second run met the folder in use and touched nothing.
                self.assertEqual(second, 2)
                self.assertLog("Error in getTempDir: \"C:\\KelvaneInstTemp\" is in use by another setup; it is not "
                               "touched.")
                self.assertLog("Fatal error: Could not obtain temporary directory.")
                self.assertSummary(temp=("Failed", None))
                self.assertNotIn("Creating C:\\KelvaneInstTemp\\innersetup.exe", self.m.log_lines())
                self.assertEqual(self.journal("msiexec"), [])
                # The first run's installation is whole.
                self.assertEqual(first, 0)
                self.assertTrue(self.exists(LIBRARY))
                self.assertEqual(self.query(PACKAGE, "ProductCode"), "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}")
                self.assertEqual(self.short_names(), [name])
                self.assertRootFileValid()
                self.assertEqual(self.query(UNINSTALL % ("1.20.041", name), "UninstallString"),
                                 "\"%s\\uninst.bat\"" % local)
                self.assertEqual(self.read(local + "\\ShortName.txt"), name)
                self.assertFalse(self.exists("C:\\KelvaneInstTemp"))

    def programs_running_from(self, win_folder):
        """The processes whose program lies in the folder (or below it)."""
        folder = os.path.realpath(self.m.host(win_folder)) + os.sep
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink("/proc/%s/exe" % pid).startswith(folder):
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def test_a_killed_run_leaves_its_folder_claimed_while_its_setup_runs(self):
        _, second = self.run_second_while_first_is_in_its_setup(
            ["/qb!", "/shortName=First", "/localDir=C:\\L\\First"],
            ["/qb!", "/shortName=Second", "/localDir=C:\\L\\Second"], kill_first=True)
        # The setup that runs from the folder keeps it: the second run ends
        # with 2 and touches nothing, as while instlaunch lived.
        self.assertEqual(second, 2)
        self.assertLog("Error in getTempDir: \"C:\\KelvaneInstTemp\" is in use by another setup; it is not touched.")
        self.assertNotIn("Creating C:\\KelvaneInstTemp\\innersetup.exe", self.m.log_lines())
        self.assertFalse(self.exists("C:\\L\\Second"))

    def store_with_another_vendors_key(self):
        other = "HKLM\\Software\\Other Vendor\\Tool"
        for name, kind, data in (("Path", "REG_SZ", "C:\\Other\\tool.exe"), ("Level", "REG_DWORD", "7")):
            self.assertEqual(self.m.zreg("add", other, "/v", name, "/t", kind, "/d", data, "/f").returncode, 0)
        return other

    def test_a_store_with_cr_lf_line_ends_keeps_another_vendors_values(self):
        other = self.store_with_another_vendors_key()
        path = os.path.join(self.m.root, "registry", "store.reg")
        with open(path, "rb") as f:
            lf = f.read()
        with open(path, "wb") as f:
            f.write(lf.replace(b"\n", b"\r\n"))
        self.assertEqual(self.physical("Crlf", "C:\\L\\Crlf"), 0)
        self.assertEqual(self.query(other, "Path"), "C:\\Other\\tool.exe")
        self.assertEqual(self.query(other, "Level"), "0x7")
        self.assertEqual(self.query(PACKAGE, "ProductCode"), "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}")

    def test_a_store_that_cannot_be_read_whole_is_kept_and_the_run_fails(self):
        self.store_with_another_vendors_key()
        path = os.path.join(self.m.root, "registry", "store.reg")
        with open(path, "ab") as f:
            f.write(b"V a-line-of-a-later-version\n")
        before = self.store()
        # The embedded setup cannot register the package: verification fails.
        self.assertEqual(self.physical("Kept", "C:\\L\\Kept"), 30)
        self.assertSummary(physical=("Failed", None))
        self.assertEqual(self.store(), before)
        self.assertNotEqual(self.m.zreg("add", "HKLM\\Software\\Third").returncode, 0)
        self.assertEqual(self.store(), before)

    def physical(self, name, local, extra=()):
        return self.m.instlaunch(["/qb!", "/shortName=" + name, "/localDir=" + local, "/globalDir=C:\\Global"]
                                 + list(extra))

    def test_silent_installs_side_by_side_and_a_failing_third_changes_nothing(self):
        os.makedirs(self.m.host("C:\\Locals"))
        self.assertEqual(self.physical("Alpha", "C:\\Locals\\Alpha"), 0)
        self.assertLog("Physical installation.")
        self.assertRootFileValid()
        args = [l for l in self.journal("innersetup")][0].split(" | ")
        self.assertEqual(args[:2], ["/exelog", LOG_FOLDER + "\\" + self.m.install_logs()[0][:20] + "advlog.log"])
        self.assertIn("/qn", args)
        self.assertIn("APPDIR=C:\\Global", args)
        # The uninstall files moved into the local folder; the templates stay.
        for name in ("u2.bat", "u2.txt", "UNINST.BAT", "RemLaunch.EXE", "ShortName.txt", "Version.txt"):
            self.assertTrue(self.exists("C:\\Locals\\Alpha\\" + name), name)
        self.assertFalse(self.exists("C:\\Global\\u2.bat"))
        self.assertTrue(self.exists("C:\\Global\\UNINSTBAT.tmpl"))
        self.assertEqual(self.query(UNINSTALL % ("1.20.041", "Alpha"), "UninstallString"),
                         "\"C:\\Locals\\Alpha\\uninst.bat\"")

        self.assertEqual(self.m.instlaunch(["/passive", "/shortName=Beta", "/localDir=C:\\Locals\\Beta"]), 0)
        self.assertLog("Version 1.20.041 is already installed, ShortName Beta is not installed. Creating a local "
                       "installation.")
        self.assertLog("Logical installation.")
        self.assertLog("Increased install count from 1 to 2.")
        self.assertEqual(self.read("C:\\Global\\InstallCount.txt"), "2")
        self.assertEqual(self.short_names(), ["Alpha", "Beta"])
        self.assertRootFileValid()
        self.assertEqual(len(self.journal("innersetup")), 1)  # the package is installed once

        # A third whose uninstall entry cannot be written is rolled back
        # completely; the other two keep every file, key and entry.
        self.assertEqual(self.m.zreg("add", "HKLM\\Software\\Kelvane\\D-PDU API\\1.20.041-TestFlags", "/v",
                                     "TestFlags", "/t", "REG_DWORD", "/d", "1").returncode, 0)
        tree, store = self.tree(), self.store()
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=Gamma", "/localDir=C:\\Locals\\Gamma"]), 30)
        self.assertLog("Error: Creation of \"Programs and functions\" registry entry failed (TestFlag)")
        self.assertLog("Rolling back installation attempt: Version 1.20.041, ShortName \"Gamma\".")
        self.assertLog("Roll-back succeeded.")
        self.assertSummary(local=("Succeeded", "Succeeded"), root=("Succeeded", "Succeeded"),
                           entry=("Failed", "Succeeded"), physical=("Not tried", None))
        self.assertEqual(self.tree(), tree)
        self.assertEqual(self.store(), store)
        self.assertRootFileValid()
        self.assertEqual(len(self.journal("msiexec")), 0)

        # The same short name again: known, no update: 10.
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=Beta", "/localDir=C:\\Locals\\B2"]), 10)
        # A local folder that holds another installation: 4, nothing touched.
        self.m.put("C:\\Locals\\Busy\\notes.txt", "mine")
        tree = self.tree()
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=Delta", "/localDir=C:\\Locals\\Busy"]), 4)
        self.assertSummary(local=("Aborted", "Not tried"))
        self.assertEqual(self.tree(), tree)

    def test_a_local_folder_too_long_for_the_platform_is_never_made(self):
        # 307 characters: more than a folder may have. The run ends with its
        # error before any part of the chain is made, so nothing is left
        # that could neither be filled nor removed.
        deep = "C:\\Deep\\" + "\\".join("%02d" % i + "y" * 47 for i in range(6))
        self.assertEqual(len(deep), 307)
        # A physical installation: the package is rolled back whole.
        self.assertEqual(self.physical("Far", deep), 56)
        self.assertFalse(self.exists("C:\\Deep"))
        self.assertLog("Roll-back succeeded.")
        self.assertLog("Could not create directory %s" % deep)
        self.assertSummary(physical=("Succeeded", "Succeeded"), local=("Failed", "Succeeded"))
        self.assertFalse(self.key_exists(PACKAGE))
        self.assertEqual(self.journal("msiexec")[0].split(" | ")[0], "/x")

        # A local installation beside a physical one: refused before it
        # makes anything; the physical one keeps every file and key.
        self.assertEqual(self.physical("Near", "C:\\Near"), 0)
        tree, store = self.tree(), self.store()
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=Far", "/localDir=" + deep]), 56)
        self.assertEqual(self.tree(), tree)
        self.assertLog("Could not create directory %s" % deep)
        self.assertSummary(local=("Aborted", "Not tried"))
        self.assertEqual(self.store(), store)
        self.assertEqual(self.short_names(), ["Near"])

    def test_an_install_count_that_cannot_be_counted_up_fails_the_local_installation(self):
        # A damaged InstallCount.txt (no number, one too large for strtol,
        # LONG_MAX itself, the largest the log line shows): the local
        # installation fails and is rolled back whole, the count unchanged.
        os.makedirs(self.m.host("C:\\Locals"))
        self.assertEqual(self.physical("Alpha", "C:\\Locals\\Alpha"), 0)
        for count in ("abc", "99999999999999999999", "9223372036854775807", "2147483647"):
            with self.subTest(count=count):
                self.m.put("C:\\Global\\InstallCount.txt", count)
                tree, store = self.tree(), self.store()
                self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=Beta", "/localDir=C:\\Locals\\Beta"]), 56)
                self.assertLog("InstallCount.txt did not contain a valid number.")
                self.assertLog("Could not increase install count.")
                self.assertSummary(local=("Failed", "Succeeded"))
                self.assertLog("Roll-back succeeded.")
                self.assertEqual(self.read("C:\\Global\\InstallCount.txt"), count)
                self.assertEqual(self.tree(), tree)
                self.assertEqual(self.store(), store)
                self.assertFalse(self.exists("C:\\KelvaneInstTemp"))
                self.assertEqual(self.short_names(), ["Alpha"])

    def test_a_failed_setup_is_rolled_back_and_others_keep_their_entries(self):
        # Another vendor's entry is in the root file already, its tags
        # written in its own way, a CDATA section holding our short name.
        os.makedirs(self.m.host("C:\\ProgramData\\D-PDU API"))
        other = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MVCI_PDU_API_ROOT MVCI_PART2_STANDARD_VERSION=\"2.2.0\">"
                 "\r\n  <!-- maintained by other setups -->\r\n  <MVCI_PDU_API xmlns=\"http://example.com/other\">\r\n"
                 "    <SHORT_NAME >Other_1</SHORT_NAME>\r\n    <DESCRIPTION><![CDATA[Other, not "
                 "<MVCI_PDU_API><SHORT_NAME>Tovu_D_PDU_API_1_20_041</SHORT_NAME>]]></DESCRIPTION>\r\n"
                 "    <SUPPLIER_NAME>Other Ltd</SUPPLIER_NAME>\r\n"
                 "    <LIBRARY_FILE URI=\"file:///C:/Other/o.dll\"/>\r\n"
                 "    <MODULE_DESCRIPTION_FILE URI=\"file:///C:/Other/m.xml\"/>\r\n"
                 "    <CABLE_DESCRIPTION_FILE URI=\"file:///C:/Other/c.xml\"/>\r\n  </MVCI_PDU_API\r\n  >\r\n"
                 "</MVCI_PDU_API_ROOT>\r\n")
        self.m.put(ROOT_FILE, other)
        self.assertEqual(self.m.zreg("add", "HKLM\\Software\\D-PDU API", "/v", "Root File", "/t", "REG_SZ", "/d",
                                     ROOT_FILE).returncode, 0)
        # The setup installs its package but reports 3010: a failure, rolled back.
        self.scenario("ExitCodes=3010\r\n")
        self.assertEqual(self.m.instlaunch([]), 30)
        self.assertLog("Embedded setup returned with exitCode=3010.")
        self.assertLog("Rolling back installation attempt: Version 1.20.041, ShortName \"Tovu_D_PDU_API_1_20_041\".")
        self.assertLog("Removing product with productCode {2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}")
        self.assertSummary(physical=("Failed", "Succeeded"))
        self.assertNotIn("Setup exit with code 3010.", self.m.log_lines())
        self.assertFalse(self.exists(DEFAULT_GLOBAL + "\\Daxel\\PDUAPI_KelvaneAG_1.20.041.dll"))
        self.assertFalse(self.key_exists(PACKAGE))
        self.assertEqual(self.read(ROOT_FILE), other)
        self.assertEqual(self.journal("msiexec")[0].split(" | ")[:3],
                         ["/x", "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}", "/quiet"])

        # Retries in a silent run: three runs, then the pass-through code.
        self.scenario("ExitCodes=1603\r\n")
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=S", "/localDir=C:\\S"]), 1603)
        self.assertLog("Warning: MSIExec returned with exitCode 1603. Retry 2 will commence after 90s.")
        self.assertLog("Roll-back: Skipping MSI package (not found).")
        self.assertEqual(len(self.journal("innersetup")), 4)
        self.assertEqual(self.read(ROOT_FILE), other)

        # A package whose removal fails is shown as failed, not as removed.
        self.scenario("ExitCodes=0\r\nInstallDll=0\r\n")
        self.m.put("C:\\Windows\\system32\\msiexec.ini", "[Scenario]\r\nExitCode=1603\r\n")
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=S", "/localDir=C:\\S"]), 30)
        self.assertLog("MSI returned with success, but D-PDU API DLL was not found!")
        self.assertLog("msiexec.exe returned with exitCode=1603.")
        self.assertLog("Roll-back failed.")
        self.assertSummary(physical=("Failed", "Failed"))

    def test_a_hanging_setup_times_out_and_counts_as_failed(self):
        # The setup waits for an installer that never ends.
        self.scenario("SpawnMsiexec=1\r\n")
        self.assertEqual(self.m.instlaunch(["/msiSetupTimeout=2"]), 30)
        self.assertLog("Warning: Timeout (2 sec) waiting for process has been elapsed.")
        self.assertLog("Embedded setup returned with exitCode=1460.")
        lines = self.m.log_lines()
        if "Killing it." in lines:
            # The installer it waited for was ended; the setup then finished
            # its work, which the roll-back removes again. A setup that takes
            # longer than the time-out for that (a slow machine) is ended
            # itself.
            if not any(l.endswith("Terminating of msiexec.exe was successfully.") for l in lines):
                self.assertTrue(any('Terminating msiexec.exe unsuccessful, terminating "' in l for l in lines),
                                "\n".join(lines[-40:]))
                self.assertLog("Successfully terminated process.")
        self.assertSummary(physical=("Failed", None))
        self.assertFalse(self.exists(DEFAULT_GLOBAL + "\\Daxel\\PDUAPI_KelvaneAG_1.20.041.dll"))

        # A setup that hangs itself is ended after the time-out.
        self.scenario("HangSeconds=60\r\n")
        self.assertEqual(self.m.instlaunch(["/msiSetupTimeout=1"]), 30)
        self.assertLog("Terminating msiexec.exe unsuccessful, terminating \"C:\\KelvaneInstTemp\\innersetup.exe\".")
        self.assertLog("Successfully terminated process.")
        self.assertSummary(physical=("Failed", "Not tried"))

    def test_a_configuration_only_result_removes_the_product_and_runs_again(self):
        self.scenario("Mode=reconfigure\r\n")
        code = self.m.instlaunch(["/qb!", "/shortName=R", "/localDir=C:\\R"])
        self.assertLog("Configuration summary indicated MSI retry.")
        self.assertLog("Cleaning up MSI package with productCode {2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}")
        self.assertLog("After configuration summary and retry, result was 1.")
        self.assertEqual(self.journal("msiexec")[0].split(" | ")[:4],
                         ["/passive", "/quiet", "/x", "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}"])
        self.assertEqual(len(self.journal("innersetup")), 2)
        self.assertEqual(code, 30)  # a reconfiguration installs nothing

    def test_prerequisite_reboot_and_the_utf16_logs(self):
        self.scenario("LogEncoding=utf16\r\nVcredist10=3010\r\n")
        self.assertEqual(self.physical("P", "C:\\P"), 3010)
        self.assertLog("Installation of vcredist10_x86 (Visual Studio 2010 Redistributable) requires a reboot after "
                       "installation.")
        self.assertLog("Reboot is required.")
        self.assertRootFileValid()

    def test_pre_install_clean_up_leaves_other_local_folders_alone(self):
        self.assertEqual(self.physical("Old", "C:\\L\\Old"), 0)
        # The root file loses the entry (another tool removed it): the package
        # is there but not reachable, so the next run removes it first.
        entry = self.read(ROOT_FILE)
        start = entry.index("  <MVCI_PDU_API>")
        end = entry.index("</MVCI_PDU_API>") + len("</MVCI_PDU_API>\r\n")
        self.m.put(ROOT_FILE, entry[:start] + entry[end:])
        local_before = {n: self.read("C:\\L\\Old\\" + n) for n in os.listdir(self.m.host("C:\\L\\Old"))}
        self.assertEqual(self.m.instlaunch(["/qb!", "/shortName=New", "/localDir=C:\\L\\Old2",
                                            "/globalDir=C:\\Global"]), 0)
        self.assertLog("Pre-Install check: Version 1.20.041 is installed by MSI, but not accessible via D-PDU API "
                       "root file.")
        self.assertLog("Clean up succeeded.")
        self.assertEqual(self.journal("msiexec")[0].split(" | ")[0], "/x")
        self.assertEqual({n: self.read("C:\\L\\Old\\" + n) for n in os.listdir(self.m.host("C:\\L\\Old"))},
                         local_before)
        self.assertEqual(self.short_names(), ["New"])
        self.assertRootFileValid()

    def old_installation(self, old_ini):
        """Version 1.20.030 as "Upd" with its uninstall script, and `old_ini`
        (bytes) as its d-pduapi.ini."""
        old = "C:\\Old\\1.20.030"
        entry = ("  <MVCI_PDU_API>\r\n    <SHORT_NAME>$SHORTNAME$</SHORT_NAME>\r\n    <DESCRIPTION>old</DESCRIPTION>\r\n"
                 "    <SUPPLIER_NAME>Kelvane AG</SUPPLIER_NAME>\r\n"
                 "    <LIBRARY_FILE URI=\"file:///$INSTPATH$/PDUAPI_KelvaneAG_$VERSION$.dll\"/>\r\n"
                 "    <MODULE_DESCRIPTION_FILE URI=\"file:///$INSTPATH$/MDF.xml\"/>\r\n"
                 "    <CABLE_DESCRIPTION_FILE URI=\"file:///$INSTPATH$/CDF.xml\"/>\r\n  </MVCI_PDU_API>\r\n")
        self.m.put(old + "\\DAXEL\\rdf.xml", "<?xml version=\"1.0\"?>\r\n<MVCI_PDU_API_ROOT "
                   "MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n" + entry + "</MVCI_PDU_API_ROOT>\r\n")
        self.m.put(old + "\\DAXEL\\rdf.p2", entry)
        self.m.put(old + "\\Daxel\\PDUAPI_KelvaneAG_1.20.030.dll", "old library")
        self.m.put(old + "\\Version.txt", "1.20.030")
        self.m.put_program(os.path.join(BIN, "rootedit"), old + "\\rootedit.exe")
        self.assertEqual(self.m.run(old + "\\rootedit.exe", ["add", GUARD, old, "1.20.030", "Upd",
                                                             "C:\\ProgramData\\D-PDU API\\\""]), 0)
        os.makedirs(os.path.dirname(self.m.host(OLD_INI)), exist_ok=True)
        with open(self.m.host(OLD_INI), "wb") as f:
            f.write(old_ini)
        old_entry = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane D-PDU API V1.20.030 Upd"
        self.assertEqual(self.m.zreg("add", old_entry, "/v", "UninstallString", "/t", "REG_SZ", "/d",
                                     "C:\\LocU\\uninst.bat").returncode, 0)
        self.m.put("C:\\LocU\\ShortName.txt", "Upd")
        self.m.put("C:\\LocU\\UNINST.BAT",
                   "@echo off\r\n\"%s\\rootedit.exe\" del %s \"%s\" 1.20.030 Upd\r\n"
                   "reg delete \"%s\" /f\r\ndel \"C:\\LocU\\ShortName.txt\"\r\ndel \"C:\\LocU\\UNINST.BAT\"\r\n"
                   "exit /b 0\r\n" % (old, GUARD, old, old_entry))

        return old, old_entry

    def test_update_from_an_older_version(self):
        # A link where a fixed temporary name of the merged file would be: the
        # merge neither writes through it nor takes it.
        self.m.put("C:\\victim.txt", "another program's file")
        new_ini = self.m.host(NEW_INI)
        os.makedirs(os.path.dirname(new_ini))
        os.symlink(self.m.host("C:\\victim.txt"), new_ini + ".tmp")
        old, old_entry = self.old_installation(b"[Settings]\r\nTrace=5\r\n[Bus]\r\nPort=7\r\n")

        self.assertEqual(self.m.instlaunch(["/qb!", "/update", "/shortName=Upd"]), 0)
        self.assertLog("D-PDU API with SHORT_NAME=\"Upd\" has version 1.20.030.")
        self.assertLog("localDir not passed as command line parameter, keeping localDir from previous installation.")
        self.assertLog("Previous version uninstalled.")
        self.assertEqual(self.journal("cmd"), ["/C | C:\\LocU\\UNINST.BAT"])
        self.assertFalse(self.key_exists(old_entry))
        new_entry = UNINSTALL % ("1.20.041", "Upd")
        self.assertEqual(self.query(new_entry, "UninstallString"), "\"C:\\LocU\\uninst.bat\"")
        self.assertEqual(self.short_names(), ["Upd"])
        self.assertIn("1.20.041/daxel/PDUAPI_KelvaneAG_1.20.041.dll", self.read(ROOT_FILE))
        self.assertRootFileValid()
        for name in ("ShortName.txt", "UNINST.BAT", "u2.bat", "RemLaunch.exe", "Version.txt"):
            self.assertTrue(self.exists("C:\\LocU\\" + name), name)
        ini = self.read("C:\\ProgramData\\Kelvane\\D-PDU API\\1.20.041\\d-pduapi.ini")
        self.assertIn("Trace=5\r\n", ini)
        self.assertIn("[Bus]\r\nPort=7\r\n", ini)
        self.assertFalse(os.path.islink(new_ini))
        self.assertTrue(os.path.islink(new_ini + ".tmp"))
        self.assertEqual(self.read("C:\\victim.txt"), "another program's file")

        # Updating to the version that is installed: 10; from a refused version: 11.
        self.assertEqual(self.m.instlaunch(["/qb!", "/update", "/shortName=Upd"]), 10)
        self.assertLog("Error: This D-PDU API Setup is not newer than the installed D-PDU API version.")

    def ini_pairs(self, win):
        """(section, key) -> value of an INI file as the profile functions
        read it: CR LF, LF and CR end lines, names without case."""
        with open(self.m.host(win), "rb") as f:
            data = f.read()
        text = data[2:].decode("utf-16-le") if data.startswith(b"\xff\xfe") else data.decode("utf-8-sig")
        pairs, section = {}, None
        for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
            line = line.strip()
            if line.startswith("[") and "]" in line:
                section = line[1:line.index("]")].strip().lower()
            elif section is not None and "=" in line and not line.startswith(";"):
                key, value = line.split("=", 1)
                pairs.setdefault((section, key.strip().lower()), value.strip())
        return pairs

    def test_an_update_carries_every_old_setting(self):
        # Old files as other programs leave them: the settings the new file
        # gets, and whether a pair was refused on the way (a warning, the
        # settings after it carried all the same).
        cases = [
            ("8-bit text of an ANSI program",
             b"[Settings]\r\nPath=C:\\Users\\M\xfcller\\Daten\r\nLevel=3\r\n[Other]\r\nMode=fast\r\n",
             {("settings", "path"): "C:\\Users\\M\u00fcller\\Daten", ("settings", "level"): "3",
              ("other", "mode"): "fast"}, False),
            ("a blank key", b"[Settings]\r\nPath=C:\\D\r\n=x\r\nLevel=3\r\n[Other]\r\nMode=fast\r\n",
             {("settings", "path"): "C:\\D", ("settings", "level"): "3", ("other", "mode"): "fast"}, True),
            ("a key beginning with '['", b"[Settings]\r\n[k=1\r\nLevel=3\r\n[Other]\r\nMode=fast\r\n",
             {("settings", "[k"): "1", ("settings", "level"): "3", ("other", "mode"): "fast"}, False),
            ("a lone CR inside a name", b"[Settings]\r\nPa\rth=C:\\D\r\nLevel=3\r\n[Other]\r\nMode=fast\r\n",
             {("settings", "th"): "C:\\D", ("settings", "level"): "3", ("other", "mode"): "fast"}, False),
            ("old Mac line ends", b"[Settings]\rPath=C:\\D\rLevel=3\r[Other]\rMode=fast\r",
             {("settings", "path"): "C:\\D", ("settings", "level"): "3", ("other", "mode"): "fast"}, False),
            ("UTF-16 with a cut CR LF", b"\xff\xfe" + "[Settings]\r\nPath=C:\\G\u00f6\r\n[Other]\r\nMode=fast\r"
             .encode("utf-16-le"), {("settings", "path"): "C:\\G\u00f6", ("other", "mode"): "fast"}, False),
            ("a key holding a ';' after a blank", b"[Settings]\r\n ;x=1\r\nLevel=3\r\n",
             {("settings", "level"): "3"}, False),
        ]
        for name, old_ini, settings, refused in cases:
            with self.subTest(name):
                self.m.close()
                self.m = Machine()
                self.old_installation(old_ini)
                self.assertEqual(self.m.instlaunch(["/qb!", "/update", "/shortName=Upd"]), 0)
                pairs = self.ini_pairs(NEW_INI)
                for key, value in settings.items():
                    self.assertEqual(pairs.get(key), value, key)
                warned = any("Writing previous settings to D-PDUAPI.INI failed" in l for l in self.m.log_lines())
                self.assertEqual(warned, refused)

    def test_update_with_a_failing_uninstall_script_ends_with_its_code(self):
        old = "C:\\Old\\1.20.025"
        self.m.put(old + "\\Version.txt", "1.20.025")
        self.m.put(old + "\\Daxel\\PDUAPI_KelvaneAG_1.20.025.dll", "x")
        os.makedirs(self.m.host("C:\\ProgramData\\D-PDU API"))
        self.m.put(ROOT_FILE, "<?xml version=\"1.0\"?>\r\n<MVCI_PDU_API_ROOT MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n"
                              "  <MVCI_PDU_API>\r\n    <SHORT_NAME>Upd</SHORT_NAME>\r\n    <DESCRIPTION>d</DESCRIPTION>\r\n"
                              "    <SUPPLIER_NAME>Kelvane AG</SUPPLIER_NAME>\r\n"
                              "    <LIBRARY_FILE URI=\"file:///C:/Old/1.20.025/daxel/PDUAPI_KelvaneAG_1.20.025.dll\"/>\r\n"
                              "    <MODULE_DESCRIPTION_FILE URI=\"file:///C:/m.xml\"/>\r\n"
                              "    <CABLE_DESCRIPTION_FILE URI=\"file:///C:/c.xml\"/>\r\n  </MVCI_PDU_API>\r\n"
                              "</MVCI_PDU_API_ROOT>\r\n")
        self.m.zreg("add", "HKLM\\Software\\D-PDU API", "/v", "Root File", "/t", "REG_SZ", "/d", ROOT_FILE)
        self.m.zreg("add", UNINSTALL % ("1.20.025", "Upd"), "/v", "UninstallString", "/t", "REG_SZ", "/d",
                    "C:\\R&D (x)\\uninst.bat")
        self.m.put("C:\\R&D (x)\\UNINST.BAT", "@echo off\r\nexit /b 5\r\n")
        self.assertEqual(self.m.instlaunch(["/qb!", "/update", "/shortName=Upd", "/globalDir=C:\\NewG"]), 5)
        self.assertLog("Uninstall of previous version failed with exitCode=5. Aborting.")
        # The folder name with '&' and '(' reached the script as one argument.
        self.assertEqual(self.journal("cmd"), ["/C | C:\\R&D (x)\\UNINST.BAT"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
