"""The leak checker of the sanitizer build, with the suppressions that every
test and script reads (scripts/lsan.supp), still fails a program of ours
that leaks: own_leak loses 4096 bytes in zvDeliberateLeak.

    python3 own_leak_test.py <own_leak program>"""

import os
import subprocess
import sys
import unittest

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else None


class OwnLeakTest(unittest.TestCase):
    def test_our_leak_is_reported_despite_the_suppressions(self):
        options = os.environ.get("LSAN_OPTIONS", "")
        self.assertIn("suppressions=", options, "ctest gives every test the suppressions")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1")
        run = subprocess.run([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=120)
        report = run.stderr.decode("latin-1")
        self.assertIn("lost 4096 bytes", run.stdout.decode())
        self.assertNotEqual(run.returncode, 0, report)
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", report)
        self.assertIn("4096 byte(s) leaked", report)
        self.assertIn("zvDeliberateLeak", report)
        self.assertNotIn("failed to read suppressions file", report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
