"""The commands a new user copies from the pages run as printed: every
command of benchmarks/README.md is an executable program with its usage,
every benchmark says whether it met its goals and says it in its exit code
too, and the command blocks of docs/ marked for the suite run as they
stand, in a fresh ZELVORN_ROOT, from a tree laid out like the source tree
(its build/ the suite's build)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.abspath(os.environ.get("ZV_BUILD_DIR") or os.path.join(SRC, "build"))
BENCH_PAGE = os.path.join(SRC, "benchmarks", "README.md")
# The marker before a command block that the suite runs as printed.
RUNS_MARKER = "<!-- runs in the suite: docs_commands -->"
# Pages with such a block (the blocks the issue found printed in the wrong
# order or without what they need).
PAGES_WITH_RUN_BLOCKS = ("docs/rootedit.md", "docs/kelvaneca.md")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def page_commands():
    """The commands of benchmarks/README.md (in backticks), as printed."""
    return re.findall(r"`((?:taskset -c \d+ )?(?:benchmarks|build-rel/bin)/[^`]*)`", read(BENCH_PAGE))


def program_of(command):
    words = command.split()
    return words[3] if words[0] == "taskset" else words[0]


class BenchmarkPage(unittest.TestCase):
    def test_every_command_is_an_executable_program_that_prints_its_usage(self):
        commands = page_commands()
        self.assertGreaterEqual(len(commands), 9)
        for command in commands:
            program = program_of(command)
            with self.subTest(command=command):
                if command.startswith("taskset"):
                    # A core every machine the page is for has.
                    self.assertLess(int(command.split()[2]), 2, "pin to a core a two-core machine has")
                if program.startswith("build-rel/"):
                    # The release tree's programs: the suite's tree has the same.
                    path = os.path.join(BUILD, program[len("build-rel/"):])
                    if not os.path.exists(path):
                        continue  # engine_bench without Google Benchmark
                    args, cwd = [path, "--help"], SRC
                else:
                    path = os.path.join(SRC, program)
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(f.readline(), "#!/usr/bin/env python3\n")
                    args, cwd = ["./" + program, "--help"], SRC
                self.assertTrue(os.access(path, os.X_OK), "%s is not executable" % program)
                r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, r"(?i)usage|benchmark_filter")

    def test_every_benchmark_script_is_on_the_page(self):
        listed = {program_of(c) for c in page_commands()}
        for folder in sorted(os.listdir(os.path.join(SRC, "benchmarks"))):
            path = os.path.join(SRC, "benchmarks", folder)
            if not os.path.isdir(path):
                continue
            for name in sorted(os.listdir(path)):
                if name.endswith(".py") and (name.startswith("bench_") or name in ("compare_timing.py",
                                                                                    "soak_mixed.py")):
                    with self.subTest(script=name):
                        self.assertIn("benchmarks/%s/%s" % (folder, name), listed)


# Each benchmark in its shortest form, on the suite's build: what it prints
# and how it ends, not its figures (which a sanitizer build on a loaded
# machine need not meet).
SHORT_RUNS = [
    ("benchmarks/kline/bench_kline.py", ["--requests", "1"]),
    ("benchmarks/tp20/bench_tp20.py", ["--runs", "1", "--t3", "50"]),
    ("benchmarks/bus_monitor/bench_monitor.py", ["--seconds", "1"]),
    ("benchmarks/serving_loop/compare_timing.py", []),
    ("benchmarks/iso15765/bench_isotp.py", ["--runs", "1", "--only", "idle", "--idle-seconds", "0.3"]),
    ("benchmarks/iso15765/bench_isotp.py", ["--runs", "1", "--only", "kline", "--idle-seconds", "0.3",
                                            "--kline-seconds", "0.5"]),
    ("benchmarks/mixed/soak_mixed.py", ["--minutes", "0"]),
    ("benchmarks/locate/bench_upload.py", ["--runs", "1", "--mib", "1"]),
]


class BenchmarkGoals(unittest.TestCase):
    def test_each_benchmark_prints_its_goals_and_fails_when_one_is_not_met(self):
        for script, args in SHORT_RUNS:
            with self.subTest(script=script):
                if script.endswith("bench_upload.py") and shutil.which("curl") is None:
                    self.skipTest("curl's command-line tool is not installed")
                r = subprocess.run(["./" + script, "--build", BUILD] + args, cwd=SRC, capture_output=True,
                                   text=True, timeout=600)
                goals = [line for line in r.stdout.splitlines() if line.startswith("goal: ")]
                self.assertTrue(goals, "no goal line:\n%s\n%s" % (r.stdout, r.stderr[-2000:]))
                for line in goals:
                    self.assertRegex(line, r"(: | )(met|NOT met)$")
                failed = any(line.endswith("NOT met") for line in goals)
                self.assertEqual(r.returncode, 1 if failed else 0, "%s\n%s" % (r.stdout, r.stderr[-2000:]))


def marked_blocks(page):
    """The indented command blocks that follow the marker, as text."""
    lines = read(os.path.join(SRC, page)).splitlines()
    blocks = []
    for i, line in enumerate(lines):
        if line.strip() != RUNS_MARKER:
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        block = []
        while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
            block.append(lines[j][4:])
            j += 1
        blocks.append("\n".join(block).strip() + "\n")
    return blocks


class DocsBlocks(unittest.TestCase):
    def setUp(self):
        # A tree like the source tree whose build/ is the suite's build.
        self.tree = tempfile.mkdtemp(prefix="zv-docs-")
        self.addCleanup(shutil.rmtree, self.tree, True)
        for name in os.listdir(SRC):
            if name != "build" and not name.startswith("."):
                os.symlink(os.path.join(SRC, name), os.path.join(self.tree, name))
        os.symlink(BUILD, os.path.join(self.tree, "build"))

    def test_the_marked_blocks_run_as_printed(self):
        for page in PAGES_WITH_RUN_BLOCKS:
            blocks = marked_blocks(page)
            with self.subTest(page=page):
                self.assertTrue(blocks, "%s has no block marked %r" % (page, RUNS_MARKER))
            for block in blocks:
                with self.subTest(page=page, block=block.splitlines()[0]):
                    env = {k: v for k, v in os.environ.items() if k != "ZELVORN_ROOT"}
                    script = "set -e\ntrap 'rm -rf \"$ZELVORN_ROOT\"' EXIT\n" + block
                    r = subprocess.run(["bash", "-c", script], cwd=self.tree, env=env, capture_output=True,
                                       text=True, timeout=120)
                    self.assertEqual(r.returncode, 0, "%s\n--- stdout\n%s--- stderr\n%s" % (block, r.stdout,
                                                                                          r.stderr))


if __name__ == "__main__":
    unittest.main(verbosity=2)
