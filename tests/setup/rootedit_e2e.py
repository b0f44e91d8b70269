#!/usr/bin/env python3
"""rootedit on its own: its command line, guard and exit codes, the root
description file, its registry value and pdu.xsd, each result checked with
xmllint against the schema rootedit writes."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instlaunch_e2e import BIN, LOG_FOLDER, Machine  # noqa: E402

GUARD = "730514"
ROOT_DIR = "C:\\ProgramData\\D-PDU API"
ROOT_FILE = ROOT_DIR + "\\pdu_api_root.xml"
KEY = "HKLM\\Software\\D-PDU API"
ENTRY = ("  <MVCI_PDU_API>\r\n    <SHORT_NAME>$SHORTNAME$</SHORT_NAME>\r\n    <DESCRIPTION>v$VERSION$</DESCRIPTION>\r\n"
         "    <SUPPLIER_NAME>Kelvane AG</SUPPLIER_NAME>\r\n"
         "    <LIBRARY_FILE URI=\"file:///$INSTPATH$/PDUAPI_KelvaneAG_$VERSION$.dll\"/>\r\n"
         "    <MODULE_DESCRIPTION_FILE URI=\"file:///$INSTPATH$/MDF_$UVERSION$.xml\"/>\r\n"
         "    <CABLE_DESCRIPTION_FILE URI=\"file:///$INSTPATH$/CDF_$UVERSION$.xml\"/>\r\n  </MVCI_PDU_API>\r\n")
RDF = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- $RDFPATH$ -->\r\n"
       "<MVCI_PDU_API_ROOT MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n" + ENTRY + "</MVCI_PDU_API_ROOT>\r\n")


class RootEdit(unittest.TestCase):
    def setUp(self):
        self.m = Machine()
        self.m.put_program(os.path.join(BIN, "rootedit"), "C:\\T\\rootedit.exe")
        self.templates("C:\\Inst")

    def tearDown(self):
        self.m.close()

    def templates(self, folder):
        self.m.put(folder + "\\DAXEL\\rdf.xml", RDF)
        self.m.put(folder + "\\DAXEL\\rdf.p2", ENTRY)

    def rootedit(self, *args):
        return self.m.run("C:\\T\\rootedit.exe", list(args))

    def add(self, name, folder="C:\\Inst", root=ROOT_DIR + "\\\""):
        return self.rootedit("add", GUARD, folder, "1.20.041", name, *([root] if root is not None else []))

    def read(self, win, mode="r"):
        with open(self.m.host(win), mode, **({} if "b" in mode else {"newline": ""})) as f:
            return f.read()

    def root_value(self):
        q = self.m.zreg("query", KEY, "/v", "Root File")
        return q.stdout.split("REG_SZ")[1].strip() if q.returncode == 0 else None

    def assertValid(self, path=ROOT_FILE):
        host = self.m.host(path)
        xsd = os.path.join(os.path.dirname(host), "pdu.xsd")
        r = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", xsd, host],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)

    def log(self):
        return self.m.log_bytes().decode("utf-8", "replace")

    def test_the_templates_the_readme_offers_make_a_valid_root_file(self):
        shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "setup", "utilities", "daxel")
        for name in ("rdf.xml", "rdf.p2"):
            with open(os.path.join(shipped, name)) as f:
                self.m.put("C:\\Shipped\\DAXEL\\" + name, f.read())
        self.assertEqual(self.add("MyName", folder="C:\\Shipped"), 0)
        self.assertEqual(self.add("Other", folder="C:\\Shipped", root=None), 0)
        text = self.read(ROOT_FILE)
        self.assertIn("<SHORT_NAME>Other</SHORT_NAME>", text)
        self.assertIn('URI="file:///C:/Shipped/daxel/PDUAPI_KelvaneAG_1.20.041.dll"', text)
        self.assertValid()

    def test_add_creates_file_value_and_schema_then_edits(self):
        self.assertEqual(self.add("First"), 0)
        self.assertEqual(self.root_value(), ROOT_FILE)
        text = self.read(ROOT_FILE)
        self.assertEqual(text, RDF.replace("$SHORTNAME$", "First").replace("$INSTPATH$", "C:/Inst/daxel")
                         .replace("$UVERSION$", "1_20_041").replace("$VERSION$", "1.20.041")
                         .replace("$RDFPATH$", "C:/ProgramData/D-PDU API"))
        xsd = self.read(ROOT_DIR + "\\pdu.xsd", "rb")
        self.assertTrue(xsd.startswith(b"<?xml"))
        self.assertNotIn(b"\n", xsd.replace(b"\r\n", b""))
        self.assertValid()
        # The log continues the newest install log.
        self.assertIn("] >>>> Continue with new trace block.", self.log())
        self.assertIn("argv[6]=\"C:\\ProgramData\\D-PDU API\\\"", self.log())

        # A second short name goes in before the end tag; every other byte stays.
        self.assertEqual(self.add("First_2", root=None), 0)
        new = self.read(ROOT_FILE)
        cut = text.index("</MVCI_PDU_API_ROOT>")
        self.assertTrue(new.startswith(text[:cut]))
        self.assertTrue(new.endswith(text[cut:]))
        self.assertIn("<SHORT_NAME>First_2</SHORT_NAME>", new[cut:])
        self.assertValid()

        # The same short name again: 2, the file as it was, nothing left beside it.
        self.assertEqual(self.add("First"), 2)
        self.assertEqual(self.read(ROOT_FILE), new)
        self.assertEqual(sorted(os.listdir(self.m.host(ROOT_DIR))), ["pdu.xsd", "pdu_api_root.xml"])
        self.assertIn("Error: Found ShortName \"First\" in root file.", self.log())

        # A missing rdf.p2 fails without touching the file.
        os.unlink(self.m.host("C:\\Inst\\DAXEL\\rdf.p2"))
        self.assertEqual(self.add("Third"), 1)
        self.assertEqual(self.read(ROOT_FILE), new)

        # An end tag that is missing: 1, file unchanged.
        self.templates("C:\\Inst")
        self.m.put(ROOT_FILE, new.replace("</MVCI_PDU_API_ROOT>", ""))
        self.assertEqual(self.add("Third"), 1)
        self.assertEqual(self.read(ROOT_FILE), new.replace("</MVCI_PDU_API_ROOT>", ""))

    def test_texts_are_escaped_for_xml(self):
        self.templates("C:\\R&D 'x'")
        self.assertEqual(self.add("Esc", folder="C:\\R&D 'x'\\\\"), 0)
        text = self.read(ROOT_FILE)
        self.assertIn("file:///C:/R&amp;D &apos;x&apos;/daxel/PDUAPI_KelvaneAG_1.20.041.dll", text)
        self.assertValid()

    def test_the_arguments_are_checked_before_anything_is_touched(self):
        # A registry value that names a missing file would be removed by a
        # run that gets this far.
        self.m.zreg("add", KEY, "/v", "Root File", "/t", "REG_SZ", "/d", "C:\\Gone\\pdu_api_root.xml")
        rows = [
            (["add", GUARD, "C:\\Inst", "1.20.041"], "Internal error: Argcount=5. Dumping args (no quotes added):"),
            (["add", GUARD, "C:\\Inst", "1.20.041", "N", "C:\\R", "x"], "Internal error: Argcount=8."),
            (["add", "73051", "C:\\Inst", "1.20.041", "N"], "Internal error: Magic has the wrong size."),
            (["add", "123456", "C:\\Inst", "1.20.041", "N"], "Internal error: Wrong magic."),
        ]
        for args, message in rows:
            with self.subTest(args=args[:3]):
                self.assertEqual(self.rootedit(*args), 1)
                self.assertIn(message, self.log())
        self.assertEqual(self.root_value(), "C:\\Gone\\pdu_api_root.xml")
        for args, message in [(["add", GUARD, "C:\\Inst", "1.20.041.12", "N"], "Illegal version string: 1.20.041.12"),
                              (["add", GUARD, "C:\\" + "x" * 1000, "1.20.041", "N"], "Installation path <")]:
            self.assertEqual(self.rootedit(*args), 1)
            self.assertIn(message, self.log())
        # Another verb does nothing after the registry check: 0.
        self.assertEqual(self.rootedit("ADD", GUARD, "C:\\Inst", "1.20.041", "N"), 0)
        self.assertFalse(os.path.exists(self.m.host(ROOT_FILE)))

    def test_a_root_file_value_naming_a_missing_file_starts_anew(self):
        self.m.zreg("add", KEY, "/v", "Root File", "/t", "REG_SZ", "/d", "C:\\Gone\\pdu_api_root.xml")
        self.m.zreg("add", KEY + "\\Sub", "/v", "x", "/t", "REG_SZ", "/d", "y")
        self.assertEqual(self.add("Fresh"), 0)
        self.assertIn("Deleting registry key.", self.log())
        self.assertIn("Regdelnode \"Software\\D-PDU API\" succeeded.", self.log())
        self.assertEqual(self.root_value(), ROOT_FILE)
        self.assertFalse(self.m.zreg("query", KEY + "\\Sub").returncode == 0)
        self.assertValid()

    def test_a_root_file_that_cannot_be_read_is_never_replaced(self):
        # The value names something that exists but cannot be read as a file.
        os.makedirs(self.m.host("C:\\Odd\\pdu_api_root.xml"))
        self.m.zreg("add", KEY, "/v", "Root File", "/t", "REG_SZ", "/d", "C:\\Odd\\pdu_api_root.xml")
        self.assertEqual(self.add("N"), 1)
        self.assertEqual(self.root_value(), "C:\\Odd\\pdu_api_root.xml")
        self.assertIn("the registry key is kept.", self.log())
        self.assertTrue(os.path.isdir(self.m.host("C:\\Odd\\pdu_api_root.xml")))

    def test_del_removes_entries_and_the_last_one_takes_file_and_key(self):
        self.assertEqual(self.add("A"), 0)
        self.assertEqual(self.add("AB"), 0)
        self.assertEqual(self.rootedit("del", GUARD, "C:\\Inst", "1.20.041", "A"), 0)
        text = self.read(ROOT_FILE)
        self.assertNotIn("<SHORT_NAME>A</SHORT_NAME>", text)
        self.assertIn("<SHORT_NAME>AB</SHORT_NAME>", text)
        self.assertIn("another D-PDU API version is still installed", self.log())
        self.assertValid()
        self.assertEqual(self.rootedit("del", GUARD, "C:\\Inst", "1.20.041", "AB"), 0)
        self.assertFalse(os.path.exists(self.m.host(ROOT_FILE)))
        self.assertFalse(os.path.exists(self.m.host(ROOT_DIR + "\\pdu.xsd")))
        self.assertIsNone(self.root_value())
        self.assertIn("Last D-PDU API removed from system, registry and root file deleted.", self.log())
        # Nothing to delete from: 1.
        self.assertEqual(self.rootedit("del", GUARD, "C:\\Inst", "1.20.041", "AB"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
