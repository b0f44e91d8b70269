"""The client's reference pages stay in step with the code: the generated
pages (docs/comparams.md, docs/codes.md) are what zv_reference prints from
the engine's tables, every code the server's headers name has its row, and
the hand-written docs/client-protocol.md builds its example session as the
test client (tests/e2e/zvclient.py) does. What the pages say against what
the servers send (read-backs, defaults, single ids, message sequences) is
held by tests/e2e/test_reference_pages.py, which starts both servers."""

import difflib
import os
import re
import subprocess
import sys
import unittest

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("ZV_BUILD_DIR") or os.path.join(SRC, "build")
DOCS = os.path.join(SRC, "docs")
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))

import zvclient as zv  # noqa: E402

# The headers whose error and acknowledgement constants reach the client.
CODE_HEADERS = ["protocol_server/engine/ack_codes.h", "protocol_server/engine/pdu_cop_run.h",
                "protocol_server/protocols/tp20.h", "protocol_server/protocols/tp16.h",
                "protocol_server/protocols/tp16kw.h", "protocol_server/protocols/iso14230.h",
                "protocol_server/protocols/kwp2000_kline.h", "protocol_server/protocols/kw1281_kline.h"]
# A code's name and value: PDU_ACK_*, ERR_*, TP20_ERR_*, TP16_E_*, ..._ERR_*.
CONSTANT = re.compile(r"\b((?:PDU_ACK|ERR|\w+_ERR|\w+_E)_\w+)\s*=\s*(\d+)\b")
# The layers' own state values below 1000 (result, busy, ...) are no codes.
FIRST_LAYER_CODE = 1000


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def generated(page):
    r = subprocess.run([os.path.join(BUILD, "bin", "zv_reference"), page], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError("zv_reference %s failed (%d): %s" % (page, r.returncode, r.stderr))
    return r.stdout


class GeneratedPages(unittest.TestCase):
    def test_each_page_is_what_its_tables_give(self):
        for page in ("comparams", "codes"):
            with self.subTest(page=page):
                want = generated(page)
                have = read(os.path.join(DOCS, page + ".md"))
                if have != want:
                    diff = "".join(list(difflib.unified_diff(have.splitlines(True), want.splitlines(True),
                                                             "docs/%s.md" % page, "zv_reference %s" % page))[:60])
                    self.fail("docs/%s.md differs from the tables; run scripts/reference-pages.sh\n%s" % (page, diff))

    def test_every_named_code_has_its_row(self):
        rows = {}
        for line in read(os.path.join(DOCS, "codes.md")).splitlines():
            m = re.match(r"\| (\d+) \| ([^|]*) \|", line)
            if m:
                rows.setdefault(int(m.group(1)), set()).update(re.findall(r"`(\w+)`", m.group(2)))
        missing = []
        for header in CODE_HEADERS:
            for name, value in CONSTANT.findall(read(os.path.join(SRC, header))):
                value = int(value)
                if not name.startswith(("PDU_ACK_", "ERR_")) and value < FIRST_LAYER_CODE:
                    continue
                if name not in rows.get(value, ()):
                    missing.append("%s = %d (%s)" % (name, value, header))
        self.assertEqual(missing, [], "codes without their row in docs/codes.md: add them to "
                                      "tools/reference/reference_codes.cpp, then run scripts/reference-pages.sh")

    def test_the_comparams_page_names_every_field_of_the_tables(self):
        # A spot check beside the byte-for-byte one: the field the issue
        # missed, with its offset, unit and default.
        page = read(os.path.join(DOCS, "comparams.md"))
        for row in ("| 0 | u32 | `CP_P2Max` | 100 us | 1000 |", "| 28 | u16 | `CP_StMin` | 100 us | 100 | 106 |"):
            self.assertTrue(row in page, "docs/comparams.md lacks the row " + row)


class LinkedPages(unittest.TestCase):
    def test_the_readme_and_the_server_page_link_the_reference(self):
        for path, prefix in (("README.md", "docs/"), ("docs/linkserv.md", "")):
            text = read(os.path.join(SRC, path))
            for page in ("client-protocol.md", "comparams.md", "codes.md"):
                with self.subTest(path=path, page=page):
                    self.assertTrue("](%s%s)" % (prefix, page) in text, "%s does not link %s" % (path, page))


class ClientProtocolPage(unittest.TestCase):
    def session_bodies(self):
        """The client messages of the page's example session, as bytes."""
        text = read(os.path.join(DOCS, "client-protocol.md"))
        block = text[text.index("## A session"):]
        bodies, current = [], None
        for line in block.splitlines():
            if line.startswith("    -> "):
                current = [line[7:].split("  ")[0]]
                bodies.append(current)
            elif line.startswith("       ") and current is not None:
                current.append(line.strip().split("  ")[0])
            else:
                current = None if not line.startswith("    <- ") else current
        return [bytes.fromhex("".join(parts).replace(" ", "")) for parts in bodies]

    def test_the_example_session_is_what_the_test_client_sends(self):
        want = [zv.open_link(0), zv.comprimitive(0, 0x102, data=bytes.fromhex("22F190"),
                                                 expected=[zv.expected_response(0, 0)]), zv.close_link(0)]
        self.assertEqual(self.session_bodies(), want)

    def test_the_message_types_are_the_clients(self):
        text = read(os.path.join(DOCS, "client-protocol.md"))
        for kind, title in ((zv.OPEN_LINK, "open link"), (zv.CLOSE_LINK, "close link"), (zv.COP, "ComPrimitive"),
                            (zv.PARAM, "ComParam command"), (zv.CONTROL, "control command"),
                            (zv.URID_TABLE, "URID table"), (zv.RESULT, "result"), (zv.ACK, "acknowledgement"),
                            (zv.READBACK, "ComParam read-back"), (zv.CONTROL_ANSWER, "control answer"),
                            (zv.LOG, "log line")):
            with self.subTest(kind=kind):
                self.assertIn("### Type %d: %s" % (kind, title), text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
