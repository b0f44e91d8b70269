"""The leak checker of the sanitizer build still fails a program of ours
that leaks, with the suppressions the GUI programs carry compiled in:
own_leak links them as zelvorntray does and loses 4096 bytes in
zvDeliberateLeak. It runs as the README runs the GUI programs, without
LSAN_OPTIONS.

    python3 own_leak_test.py <own_leak program>"""

import os
import subprocess
import sys
import unittest

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else None


class OwnLeakTest(unittest.TestCase):
    def test_our_leak_is_reported_despite_the_suppressions(self):
        env = {k: v for k, v in os.environ.items() if k != "LSAN_OPTIONS"}
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1"
        run = subprocess.run([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=120)
        report = run.stderr.decode("latin-1")
        self.assertIn("lost 4096 bytes", run.stdout.decode())
        self.assertNotEqual(run.returncode, 0, report)
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", report)
        self.assertIn("4096 byte(s) leaked", report)
        self.assertIn("zvDeliberateLeak", report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
