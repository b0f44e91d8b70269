#!/usr/bin/env python3
"""End-to-end runs of the real instlaunch program and the setup stand-ins.

Every test builds its own machine below a fresh ZELVORN_ROOT: drive C with a
Windows folder, instlaunch copied to C:\\Users\\t\\Downloads, the msiexec.exe
stand-in in the system folder. Exit codes are read through the process
layer's side channel (ZELVORN_EXIT_CODE_FILE), so codes above 255 arrive
whole.
"""
import datetime
import filecmp
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("ZV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BIN = os.path.join(BUILD, "bin")
LOG_FOLDER = "C:\\Program Files (x86)\\Kelvane\\D-PDU API\\1.20.041\\log"
STAMP_LEN = 28  # "[YYYY/MM/DD - HH:MM:SS.mmm] "


INSTLAUNCH = "C:\\Users\\t\\Downloads\\instlaunch.exe"


class Started:
    """A program started on the machine."""

    def __init__(self, proc, code_file):
        self.proc = proc
        self.code_file = code_file
        self.code = None

    def exit_code(self, timeout=120):
        if self.code is None:
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise
            with open(self.code_file) as f:
                text = f.read().strip()
            os.unlink(self.code_file)
            self.code = int(text) if text else self.proc.returncode
        return self.code


class Machine:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zv-instlaunch-")
        self.counter = 0
        os.makedirs(self.host("C:\\Windows\\system32"))
        self.put_program(os.path.join(BIN, "instlaunch"), INSTLAUNCH)
        self.put_program(os.path.join(BIN, "msiexec_sim"), "C:\\Windows\\system32\\msiexec.exe")
        self.put_program(os.path.join(BIN, "cmd_sim"), "C:\\Windows\\system32\\cmd.exe")
        # The setup's fixed pauses (90 s between setup retries) run a thousand times faster.
        with open(os.path.join(self.root, "system.ini"), "w") as f:
            f.write("[System]\nTimeScale=0.001\n")

    def close(self):
        if not os.environ.get("ZV_KEEP_TEST_ROOT"):
            shutil.rmtree(self.root, ignore_errors=True)

    def host(self, win):
        assert win[1:3] == ":\\", win
        rest = win[3:].replace("\\", "/")
        return os.path.join(self.root, "drives", win[0].lower(), rest)

    def put_program(self, source, win):
        os.makedirs(os.path.dirname(self.host(win)), exist_ok=True)
        shutil.copy2(source, self.host(win))

    def put(self, win, text):
        os.makedirs(os.path.dirname(self.host(win)), exist_ok=True)
        with open(self.host(win), "w", newline="") as f:
            f.write(text)

    def env(self):
        env = dict(os.environ)
        env["ZELVORN_ROOT"] = self.root
        env.pop("ZELVORN_EXIT_CODE_FILE", None)
        return env

    def start(self, win_program, args, preexec_fn=None):
        """Starts a program on the machine; the result's exit_code() waits
        for it and gives its full exit code."""
        exit_dir = os.path.join(self.root, "run", "exit")
        os.makedirs(exit_dir, mode=0o700, exist_ok=True)
        self.counter += 1
        code_file = os.path.join(exit_dir, "e2e-%d" % self.counter)
        open(code_file, "w").close()
        env = self.env()
        env["ZELVORN_EXIT_CODE_FILE"] = code_file
        # Not piped: a program that a test leaves running must not hold the run open.
        proc = subprocess.Popen([self.host(win_program)] + args, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)
        return Started(proc, code_file)

    def run(self, win_program, args, timeout=120, preexec_fn=None):
        """Runs a program on the machine; returns its full exit code."""
        return self.start(win_program, args, preexec_fn).exit_code(timeout)

    def instlaunch(self, args):
        return self.run(INSTLAUNCH, args)

    def install_logs(self):
        folder = self.host(LOG_FOLDER)
        if not os.path.isdir(folder):
            return []
        return sorted((n for n in os.listdir(folder) if n.endswith("_install.log")), reverse=True)

    def log_bytes(self):
        logs = self.install_logs()
        if not logs:
            return b""
        with open(os.path.join(self.host(LOG_FOLDER), logs[0]), "rb") as f:
            return f.read()

    def log_lines(self):
        text = self.log_bytes().decode("utf-8", "replace")
        return [l[STAMP_LEN:] if l.startswith("[") else l for l in text.split("\r\n")]

    def zreg(self, *args):
        return subprocess.run([os.path.join(BIN, "zreg")] + list(args), env=self.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class InstlaunchTest(unittest.TestCase):
    def setUp(self):
        self.m = Machine()

    def tearDown(self):
        self.m.close()

    def assertLogHas(self, line):
        self.assertIn(line, self.m.log_lines())

    def test_switch_checks_end_the_run_with_their_codes(self):
        rows = [
            (["/shortName=abc"], 20, "Error: /shortName was set, but parameter /localDir is missing."),
            (["/localDir=C:\\L", "/qb!"], 21, "Error: /localDir was set, but parameter /shortName is missing."),
            (["/globalDir=C:\\G"], 22,
             "Parameters /shortName, /localDir and /globalDir are only allowed with /qb! or /passive."),
            (["/QB!", "/update"], 22,
             "Parameters /shortName, /localDir and /globalDir are only allowed with /qb! or /passive."),
            (["/shortName=a-b", "/localDir=C:\\L", "/passive"], 3,
             "Error: Invalid SHORT_NAME. Allowed characters are [0-9a-zA-Z_]. Maximal length for SHORT_NAME "
             "is 128 characters."),
            (["/shortName=" + "a" * 129, "/update", "/qb!"], 3, "Error: Invalid SHORT_NAME. Allowed characters are "
             "[0-9a-zA-Z_]. Maximal length for SHORT_NAME is 128 characters."),
            (["/shortName=" + "a" * 128, "/update", "/qb!"], 11, "ShortName \"%s\" not found." % ("a" * 128)),
            (["/update", "/qb!"], 11, "Error: Parameter /update has been specified, but ShortName is missing."),
        ]
        for args, code, message in rows:
            with self.subTest(args=args):
                self.m.close()
                self.m = Machine()
                self.assertEqual(self.m.instlaunch(args), code)
                lines = self.m.log_lines()
                self.assertEqual(lines[0], "Setup D-PDU API Version 1.20.041 called.\r")
                self.assertIn(message, lines)
                self.assertIn("Setup exit with code %d." % code, lines)
                self.assertIn("Temp files  creation : Succeeded.", lines)
                self.assertIn("Temp files  removal : Succeeded.", lines)
                self.assertFalse(os.path.exists(self.m.host("C:\\KelvaneInstTemp")))
                self.assertIn("Passed arguments to instlaunch: (%d), (%s)" % (len(args), "".join(a + " " for a in args)),
                              lines)

    def test_extracts_the_embedded_programs_and_the_user_ini(self):
        self.m.put("C:\\Users\\t\\Downloads\\innersetup.ini", "[Scenario]\r\nExitCodes=1603\r\n")
        self.assertEqual(self.m.instlaunch(["/keepTempDir", "/msiSetupTimeout=60"]), 1603)
        temp = self.m.host("C:\\KelvaneInstTemp")
        self.assertEqual(stat.S_IMODE(os.stat(temp).st_mode), 0o700)
        self.assertTrue(filecmp.cmp(os.path.join(temp, "innersetup.exe"), os.path.join(BIN, "innersetup"), False))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(temp, "innersetup.exe")).st_mode), 0o700)
        self.assertTrue(os.path.isfile(os.path.join(temp, "rootedit.exe")))
        with open(os.path.join(temp, "innersetup.ini")) as f:
            self.assertIn("ExitCodes=1603", f.read())
        self.assertLogHas("Creating C:\\KelvaneInstTemp\\innersetup.exe")
        self.assertLogHas("File innersetup.ini written completely.")
        self.assertLogHas("Found parameter /msiSetupTimeout, it is set to 60 (sec)")
        self.assertLogHas("Deleting temporary directory skipped by cmd switch.")

        # The extracted setup stand-in runs and honours its scenario.
        code = self.m.run("C:\\KelvaneInstTemp\\innersetup.exe",
                          ["/exelog", LOG_FOLDER + "\\adv.log", "/exenoui", "/log", LOG_FOLDER + "\\msi.log", "/qn"])
        self.assertEqual(code, 1603)
        with open(self.m.host(LOG_FOLDER + "\\msi.log")) as f:
            self.assertIn("-- Installation operation failed.", f.read())

        # A new run starts from a fresh temporary folder.
        open(os.path.join(temp, "left-over.txt"), "w").close()
        self.assertEqual(self.m.instlaunch(["/keepTempDir"]), 1603)
        self.assertFalse(os.path.exists(os.path.join(temp, "left-over.txt")))

    def test_a_temporary_folder_prepared_by_someone_else_is_not_used(self):
        temp = self.m.host("C:\\KelvaneInstTemp")
        os.makedirs(temp)
        os.chmod(temp, 0o777)
        self.m.put("C:\\KelvaneInstTemp\\innersetup.exe", "planted")
        self.assertEqual(self.m.instlaunch([]), 2)
        self.assertLogHas("Fatal error: Could not obtain temporary directory.")
        self.assertLogHas("Temp files  creation : Failed.")
        with open(os.path.join(temp, "innersetup.exe")) as f:
            self.assertEqual(f.read(), "planted")

    def test_old_runs_are_pruned(self):
        for day in range(1, 6):
            for base in ("install.log", "advlog.log", "msilog.log"):
                self.m.put(LOG_FOLDER + "\\2025-01-%02d_10.00.00_%s" % (day, base), "old\r\n")
        self.m.put(LOG_FOLDER + "\\pretest.log", "hook\r\n")
        self.m.put("C:\\Users\\t\\Downloads\\innersetup.ini", "[Scenario]\r\nExitCodes=1\r\n")
        self.assertEqual(self.m.instlaunch(["/keepNumOldLogFiles=2"]), 30)
        self.assertLogHas("Found parameter /keepNumOldLogFiles, it is set to 2")
        names = sorted(os.listdir(self.m.host(LOG_FOLDER)))
        kept_days = sorted({n[:10] for n in names if n.startswith("2025-")})
        self.assertEqual(kept_days, ["2025-01-04", "2025-01-05"])
        self.assertIn("pretest.log", names)
        self.assertEqual(len(self.m.install_logs()), 3)
        self.assertLogHas("File(s) (17) in log directory found.")  # listed before the pruning

    def test_the_log_is_written_as_the_format_says(self):
        self.m.put("C:\\Users\\t\\Downloads\\innersetup.ini", "[Scenario]\r\nExitCodes=1\r\n")
        self.assertEqual(self.m.instlaunch(["/x=1"]), 30)
        data = self.m.log_bytes()
        self.assertTrue(data.startswith(b"["))
        self.assertIn(b"Setup D-PDU API Version 1.20.041 called.\r\r\n", data)
        self.assertIn(b"] Command line params found:  /x=1\r\n", data)
        # Only the line ends of texts passed in as arguments stay bare.
        self.assertNotIn(b"\n", data.replace(b"\r\n", b"").replace(b"(DriverDataDir)\n", b""))

    def test_a_second_writer_keeps_instlaunch_from_starting(self):
        # Hold every log name this run can choose (now and the next seconds).
        now = datetime.datetime.now()
        names = [LOG_FOLDER + "\\" + (now + datetime.timedelta(seconds=s)).strftime("%Y-%m-%d_%H.%M.%S") +
                 "_install.log" for s in range(0, 10)]
        os.makedirs(self.m.host(LOG_FOLDER))
        holder = subprocess.Popen([os.path.join(BUILD, "tests", "zv_file_holder"), "30"] + names,
                                  env=self.m.env(), stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ready")
            self.assertEqual(self.m.instlaunch([]), 1)
            self.assertEqual(self.m.log_bytes(), b"")
            self.assertFalse(os.path.exists(self.m.host("C:\\KelvaneInstTemp\\innersetup.exe")))
        finally:
            holder.kill()
            holder.wait()

    def test_setup_stand_ins_install_and_remove_a_product(self):
        self.m.put_program(os.path.join(BIN, "innersetup"), "C:\\T\\innersetup.exe")
        self.m.put("C:\\T\\innersetup.ini", "[Scenario]\r\nExitCodes=3010\r\nLogEncoding=utf16\r\nVcredist=3010\r\n")
        code = self.m.run("C:\\T\\innersetup.exe",
                          ["/exelog", "C:\\L\\adv.log", "/exenoui", "/log", "C:\\L\\msi.log", "/qn",
                           "APPDIR=C:\\G\\", "PDUAPI_INSTALLDIR=C:\\G\\"])
        self.assertEqual(code, 3010)
        self.assertTrue(os.path.isfile(self.m.host("C:\\G\\Daxel\\PDUAPI_KelvaneAG_1.20.041.dll")))
        # "DAXEL" finds the folder made as "Daxel": names resolve without regard to case.
        for name in ("u2.bat", "u2.txt", "UNINST.BAT", "RemLaunch.exe", "Daxel\\rdf.xml", "Daxel\\rdf.p2"):
            self.assertTrue(os.path.isfile(self.m.host("C:\\G\\" + name)), name)
        q = self.m.zreg("query", "HKLM\\Software\\Kelvane\\D-PDU API\\1.20.041\\Installer", "/v", "InstallLocation")
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertIn("C:\\G\\", q.stdout)
        with open(self.m.host("C:\\L\\adv.log"), "rb") as f:
            adv = f.read()
        self.assertTrue(adv.startswith(b"\xff\xfe"))
        self.assertIn("vcredist_x86.exe: Return code of launched file: 3010", adv[2:].decode("utf-16-le"))
        with open(self.m.host("C:\\L\\msi.log"), "rb") as f:
            msi = f.read()[2:].decode("utf-16-le")
        self.assertIn("ProductCode = {2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}", msi)
        self.assertIn("Kelvane D-PDU API for VCIs V1.20.041 -- Installation completed successfully.", msi)
        with open(os.path.join(self.m.root, "sim", "innersetup.journal")) as f:
            self.assertIn("APPDIR=C:\\G\\ | PDUAPI_INSTALLDIR=C:\\G\\", f.read())

        # Only a well-formed, known product code is removed.
        self.assertEqual(self.m.run("C:\\Windows\\system32\\msiexec.exe",
                                    ["/x", "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}\" /i \"x", "/quiet"]), 1605)
        code = self.m.run("C:\\Windows\\system32\\msiexec.exe",
                          ["/x", "{2D3F4A5B-6C7D-4E8F-9A0B-1C2D3E4F5A6B}", "/quiet", "/log", "C:\\L\\un.log"])
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(self.m.host("C:\\G\\Daxel\\PDUAPI_KelvaneAG_1.20.041.dll")))
        q = self.m.zreg("query", "HKLM\\Software\\Kelvane\\D-PDU API\\1.20.041\\Installer")
        self.assertNotEqual(q.returncode, 0)
        with open(self.m.host("C:\\L\\un.log")) as f:
            self.assertIn("Removal completed successfully.", f.read())

        # Reconfiguration only: nothing installed, the configuration summary.
        self.m.put("C:\\T\\innersetup.ini", "[Scenario]\r\nMode=reconfigure\r\n")
        self.assertEqual(self.m.run("C:\\T\\innersetup.exe", ["/log", "C:\\L\\msi2.log", "/qn"]), 0)
        with open(self.m.host("C:\\L\\msi2.log")) as f:
            self.assertIn("-- Configuration completed successfully.", f.read())
        self.assertFalse(os.path.exists(self.m.host("C:\\G\\Daxel\\PDUAPI_KelvaneAG_1.20.041.dll")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
