"""The sample session of scripts/demo.sh: every step succeeds against the
simulated vehicle and is printed decoded, log lines appear only with
--log, and a step without its expected answer makes the session fail."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import serverharness as h

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo_session as demo  # noqa: E402


def run_demo(root, *extra):
    env = dict(os.environ, ZV_BUILD_DIR=h.build_dir())
    return subprocess.run(
        [sys.executable, os.path.join(HERE, "demo_session.py"), "--build", h.build_dir(),
         "--root", root] + list(extra),
        env=env, capture_output=True, text=True, timeout=120)


class DemoSessionTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zv-demo-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_every_step_succeeds_and_is_decoded(self):
        out = run_demo(self.root)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        text = out.stdout
        self.assertIn("session succeeded", text)
        self.assertEqual(text.count("  ok\n"), 7, text)
        self.assertIn("battery voltage: 12.65 V", text)
        self.assertIn("version: 0x0D000000", text)
        self.assertIn("positive response to DiagnosticSessionControl extendedDiagnosticSession",
                      text)
        self.assertIn("identification (VIN): " + demo.VIN, text)
        self.assertIn("multi-frame: first frame + 2 consecutive frames", text)
        self.assertIn("negative response to ReadDataByIdentifier: requestOutOfRange (0x31)", text)
        self.assertIn("code 201 (ComPrimitive started)", text)
        self.assertNotIn("<- log", text)
        self.assertNotIn("FAILED", text)

    def test_log_lines_only_on_request(self):
        out = run_demo(self.root, "--log")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("<- log  ", out.stdout)

    def test_a_step_without_its_answer_fails_the_session(self):
        vehicle = json.loads(json.dumps(demo.VEHICLE))
        services = vehicle["ecus"][0]["services"]
        vehicle["ecus"][0]["services"] = [s for s in services if s["request"] != "22 F1 90"]
        path = os.path.join(self.root, "no-vin.json")
        with open(path, "w") as f:
            json.dump(vehicle, f)
        out = run_demo(self.root, "--scenario", path)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("FAILED: step 5 did not get its expected answer", out.stdout)
        self.assertIn("serviceNotSupported (0x11)", out.stdout)
        self.assertIn("session FAILED", out.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
