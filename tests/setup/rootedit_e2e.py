#!/usr/bin/env python3
"""rootedit on its own: its command line, guard and exit codes, the root
description file, its registry value and pdu.xsd, each result checked with
xmllint against the schema rootedit writes."""
import codecs
import os
import resource
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from instlaunch_e2e import BIN, BUILD, LOG_FOLDER, Machine  # noqa: E402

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

# Another vendor's entry, its tags written with blanks, line ends and
# attributes after the element name (a '>' inside a quoted value too).
TAG_FORMS = [" ", "\n", "\r\n\t", " xmlns=\"http://example.com/other\"", " note='a>b'"]


# Root files in wide encodings, as other vendors' tools may write them:
# (codec, byte-order mark, name in the XML declaration, name in the log).
WIDE = [("utf-16-le", codecs.BOM_UTF16_LE, "UTF-16", "UTF-16 LE"),
        ("utf-16-be", codecs.BOM_UTF16_BE, "UTF-16", "UTF-16 BE"),
        ("utf-32-le", codecs.BOM_UTF32_LE, "UTF-32", "UTF-32 LE"),
        ("utf-32-be", codecs.BOM_UTF32_BE, "UTF-32", "UTF-32 BE")]


def other_entry(name, form):
    return ("  <MVCI_PDU_API%s>\r\n    <SHORT_NAME%s>%s</SHORT_NAME\r\n    >\r\n"
            "    <SUPPLIER_NAME>Other Ltd</SUPPLIER_NAME>\r\n"
            "    <LIBRARY_FILE URI=\"file:///C:/Other/o.dll\"/>\r\n"
            "    <MODULE_DESCRIPTION_FILE URI=\"file:///C:/Other/m.xml\"/>\r\n"
            "    <CABLE_DESCRIPTION_FILE URI=\"file:///C:/Other/c.xml\"/>\r\n  </MVCI_PDU_API %s>\r\n"
            % (form, form, name, "" if form.strip() else form))


def our_entry(name, form=""):
    text = ENTRY.replace("$SHORTNAME$", name).replace("$INSTPATH$", "C:/Inst/daxel")
    text = text.replace("$UVERSION$", "1_20_041").replace("$VERSION$", "1.20.041")
    return text.replace("<MVCI_PDU_API>", "<MVCI_PDU_API%s>" % form)


def root_text(entries, end_tag="</MVCI_PDU_API_ROOT>", padding=""):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + padding +
            "<MVCI_PDU_API_ROOT MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\r\n" + "".join(entries) + end_tag + "\r\n")


def cut_entry(text, entry):
    """The text without the entry, cut as del cuts: from its start tag to
    after its end tag and the line end that follows (the indentation before
    it stays)."""
    at = text.index(entry)
    start = at + len(entry) - len(entry.lstrip(" "))
    return text[:start] + text[at + len(entry):]


def limit_file_size():
    """A child whose files cannot grow past 100 000 bytes: writes beyond
    fail as on a full disk."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))


# A process that takes the lock file's lock and stops itself holding it.
HOLD_AND_STOP = ("import fcntl, os, signal, sys\n"
                 "os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)\n"
                 "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)\n"
                 "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                 "os.kill(os.getpid(), signal.SIGSTOP)\n")


def become_other_user():
    """A child that runs as another user (not root, in no group of root's)."""
    os.setgroups([])
    os.setgid(4322)
    os.setuid(4323)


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

    def last_run_log(self):
        text = self.log()
        return text[text.rindex(">>>> Continue with new trace block."):]

    def assertInOrder(self, text, *parts):
        at = 0
        for part in parts:
            found = text.find(part, at)
            self.assertGreaterEqual(found, 0, "%r not after position %d in:\n%s" % (part, at, text))
            at = found + len(part)

    def assertWellFormed(self, path=ROOT_FILE):
        r = subprocess.run(["xmllint", "--noout", "--nonet", self.m.host(path)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)

    def use_root_file(self, text):
        self.m.zreg("add", KEY, "/v", "Root File", "/t", "REG_SZ", "/d", ROOT_FILE, "/f")
        self.m.put(ROOT_FILE, text)

    def delete(self, name, **kw):
        return self.rootedit_with("del", name, **kw)

    def rootedit_with(self, verb, name, preexec_fn=None):
        return self.m.run("C:\\T\\rootedit.exe", [verb, GUARD, "C:\\Inst", "1.20.041", name], preexec_fn=preexec_fn)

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

    def hold_the_root_file_lock(self):
        """Another run that holds the machine's root-file lock and is
        stopped there; kill() it to free the lock."""
        path = os.path.join(self.m.root, "run", "locks", "pdu_api_root.lock")
        holder = subprocess.Popen([sys.executable, "-c", HOLD_AND_STOP, path])
        _, status = os.waitpid(holder.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status))
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        return holder

    def test_a_stopped_holder_of_the_lock_ends_each_run_with_1_and_touches_nothing(self):
        self.assertEqual(self.add("First"), 0)
        before, value = self.read(ROOT_FILE), self.root_value()
        holder = self.hold_the_root_file_lock()
        for verb, name in (("add", "Second"), ("del", "First")):
            with self.subTest(verb=verb):
                self.assertEqual(self.rootedit_with(verb, name), 1)
                self.assertEqual(self.read(ROOT_FILE), before)
                self.assertEqual(self.root_value(), value)
        self.assertIn("Locking the D-PDU API root file failed with error 1460", self.log())
        holder.kill()
        holder.wait()
        self.assertEqual(self.add("Second"), 0)
        self.assertIn("<SHORT_NAME>Second</SHORT_NAME>", self.read(ROOT_FILE))

    def test_another_users_run_takes_the_locks_that_root_made(self):
        # Root's run makes the machine's lock files; the machine is then
        # open to another user (its lock files as root made them), whose run
        # waits for root's stopped holder like any run and then adds its entry.
        self.assertEqual(self.add("First"), 0)
        os.chmod(self.m.root, 0o755)
        for folder, dirs, files in os.walk(self.m.root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o777)
            for f in files:
                if not f.endswith(".lock"):
                    os.chmod(os.path.join(folder, f), 0o777)
        locks = os.path.join(self.m.root, "run", "locks")
        self.assertEqual(os.stat(os.path.join(locks, "pdu_api_root.lock")).st_uid, 0)
        before = self.read(ROOT_FILE)
        holder = self.hold_the_root_file_lock()
        self.assertEqual(self.rootedit_with("add", "Second", preexec_fn=become_other_user), 1)
        self.assertEqual(self.read(ROOT_FILE), before)
        self.assertIn("Locking the D-PDU API root file failed with error 1460", self.log())
        holder.kill()
        holder.wait()
        self.assertEqual(self.rootedit_with("add", "Second", preexec_fn=become_other_user), 0)
        self.assertIn("<SHORT_NAME>Second</SHORT_NAME>", self.read(ROOT_FILE))
        self.assertValid()

    def test_two_adds_at_once_each_end_with_what_they_did(self):
        # Two runs from one installation folder (one template folder) at
        # once, a hundred times: a run that exits 0 has its own entry in the
        # root file, once, and no run's entry is lost by the other's rename.
        self.assertEqual(self.add("First"), 0)
        disagree = []
        succeeded = 0
        for n in range(100):
            names = ["A%d" % n, "B%d" % n]
            runs = [self.m.start("C:\\T\\rootedit.exe", ["add", GUARD, "C:\\Inst", "1.20.041", name, ROOT_DIR + "\\\""])
                    for name in names]
            codes = [r.exit_code() for r in runs]
            succeeded += codes.count(0)
            text = self.read(ROOT_FILE)
            for name, code in zip(names, codes):
                count = text.count("<SHORT_NAME>%s</SHORT_NAME>" % name)
                if (code == 0) != (count == 1) or count > 1:
                    disagree.append((name, code, count))
        self.assertEqual(disagree, [])
        text = self.read(ROOT_FILE)
        # A run may still fail for a reason of its own on a loaded machine
        # (it says so with its exit code); nearly all must get through.
        self.assertEqual(text.count("<SHORT_NAME>"), 1 + succeeded)
        self.assertGreaterEqual(succeeded, 190)
        self.assertValid()
        leftovers = [n for folder in ("C:\\Inst\\DAXEL", ROOT_DIR) for n in os.listdir(self.m.host(folder))
                     if n.endswith(".XRDtemp")]
        self.assertEqual(leftovers, [])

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

    def test_del_keeps_other_vendors_entries_whatever_their_tags(self):
        for form in TAG_FORMS:
            with self.subTest(form=form):
                first, last = other_entry("Other_1", form), other_entry("Other_2", form)
                ours = our_entry("Ours", form)
                text = root_text([first, ours, last])
                self.use_root_file(text)
                self.assertWellFormed()
                # Ours goes; the other vendors' entries stay byte for byte,
                # and so do the file and the key.
                self.assertEqual(self.delete("Ours"), 0)
                self.assertEqual(self.read(ROOT_FILE), cut_entry(text, ours))
                self.assertIn("another D-PDU API version is still installed", self.last_run_log())
                self.assertEqual(self.root_value(), ROOT_FILE)
                self.assertWellFormed()
                # The last entry of all takes the file and the key with it.
                self.assertEqual(self.delete("Other_1"), 0)
                self.assertEqual(self.read(ROOT_FILE), cut_entry(cut_entry(text, ours), first))
                self.assertEqual(self.delete("Other_2"), 0)
                self.assertFalse(os.path.exists(self.m.host(ROOT_FILE)))
                self.assertIsNone(self.root_value())

    def test_del_keeps_the_file_for_an_entry_that_is_only_commented_out(self):
        ours = our_entry("Ours")
        text = root_text(["  <!--" + other_entry("Resting", " ") + "-->\r\n", ours])
        self.use_root_file(text)
        self.assertEqual(self.delete("Ours"), 0)
        self.assertEqual(self.read(ROOT_FILE), cut_entry(text, ours))
        self.assertEqual(self.root_value(), ROOT_FILE)

    def test_del_takes_only_an_entrys_own_short_name_for_its_name(self):
        # The same name nested deeper in another vendor's entry names
        # neither that entry nor the file; one outside every entry does not
        # stop the removal of ours.
        nested = other_entry("Other_N", "").replace(
            "</SUPPLIER_NAME>\r\n", "</SUPPLIER_NAME>\r\n    <VENDOR_DATA>\r\n"
            "      <SHORT_NAME>Ours</SHORT_NAME>\r\n    </VENDOR_DATA>\r\n")
        outside = "  <SHORT_NAME>Ours</SHORT_NAME>\r\n"
        ours = our_entry("Ours")
        rows = (("only the nested name", [nested], None),
                ("the nested name, then ours", [nested, ours], ours),
                ("ours, then the nested name", [ours, nested], ours),
                ("a name outside every entry, ours, another vendor's entry", [outside, ours, nested], ours),
                ("another vendor's entry, a name outside, then ours", [nested, outside, ours], ours))
        for name, entries, gone in rows:
            with self.subTest(name):
                text = root_text(entries)
                self.use_root_file(text)
                self.assertEqual(self.delete("Ours"), 0)
                self.assertEqual(self.read(ROOT_FILE), cut_entry(text, gone) if gone else text)
                self.assertEqual(self.root_value(), ROOT_FILE)
                self.assertIn("another D-PDU API version is still installed", self.last_run_log())
        # An add meets no entry of that name either: the nested one is not ours.
        text = root_text([nested])
        self.use_root_file(text)
        self.assertEqual(self.add("Ours"), 0)
        cut = text.rindex("</MVCI_PDU_API_ROOT>")
        self.assertEqual(self.read(ROOT_FILE), text[:cut] + ours + text[cut:])

    def test_markup_that_holds_tag_text_and_prefixed_entries(self):
        # Another vendor's entry in its own namespace keeps the file; one
        # whose CDATA section and processing instruction hold tag text (our
        # short name too) is neither cut short nor taken for ours; a
        # declaration's end-tag text is not the root's end.
        prefixed = ("  <o:MVCI_PDU_API xmlns:o=\"http://example.com/other\">\r\n"
                    "    <o:SHORT_NAME>Other_P</o:SHORT_NAME>\r\n  </o:MVCI_PDU_API>\r\n")
        hiding = other_entry("Other_H", "").replace(
            "</SUPPLIER_NAME>\r\n", "</SUPPLIER_NAME>\r\n    <?note </MVCI_PDU_API> ?>\r\n"
            "    <DESCRIPTION><![CDATA[</MVCI_PDU_API><MVCI_PDU_API><SHORT_NAME>Ours</SHORT_NAME>]]></DESCRIPTION>\r\n")
        doctype = "<!DOCTYPE MVCI_PDU_API_ROOT [\r\n  <!ENTITY tail \"</MVCI_PDU_API_ROOT>\">\r\n]>\r\n"
        ours = our_entry("Ours")
        text = root_text([prefixed, hiding], padding=doctype)
        self.use_root_file(text)
        self.assertWellFormed()
        self.assertEqual(self.add("Ours"), 0)
        cut = text.rindex("</MVCI_PDU_API_ROOT>")
        added = text[:cut] + ours + text[cut:]
        self.assertEqual(self.read(ROOT_FILE), added)
        self.assertEqual(self.add("Ours"), 2)
        self.assertEqual(self.delete("Ours"), 0)
        text = cut_entry(added, ours)
        self.assertEqual(self.read(ROOT_FILE), text)
        self.assertEqual(self.delete("Other_H"), 0)
        self.assertEqual(self.read(ROOT_FILE), cut_entry(text, hiding))
        self.assertWellFormed()
        self.assertEqual(self.root_value(), ROOT_FILE)
        self.assertIn("another D-PDU API version is still installed", self.last_run_log())
        self.assertEqual(self.delete("Other_P"), 0)
        self.assertFalse(os.path.exists(self.m.host(ROOT_FILE)))
        self.assertIsNone(self.root_value())

    def put_bytes(self, win, data):
        os.makedirs(os.path.dirname(self.m.host(win)), exist_ok=True)
        with open(self.m.host(win), "wb") as f:
            f.write(data)

    def test_a_root_file_in_a_wide_encoding_is_refused_and_left_as_it_is(self):
        # Another vendor's entry and ours in UTF-16 or UTF-32, with and
        # without a byte-order mark, the declaration naming the encoding,
        # another vendor's schema beside it and a value of theirs in the key:
        # neither verb changes a byte of any of them.
        xsd = b"<?xml version=\"1.0\"?>\r\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"/>\r\n"
        self.m.zreg("add", KEY, "/v", "Vendor", "/t", "REG_SZ", "/d", "Other Ltd")
        for codec, bom, declared, logged in WIDE:
            text = root_text([other_entry("Other_1", " "), our_entry("Ours")])
            text = text.replace("encoding=\"UTF-8\"", "encoding=\"%s\"" % declared)
            for mark in (bom, b""):
                data = mark + text.encode(codec)
                for verb, name in (("del", "Ours"), ("del", "Other_1"), ("del", "Nobody"), ("add", "New")):
                    with self.subTest(codec=codec, mark=bool(mark), verb=verb, name=name):
                        self.use_root_file("")
                        self.put_bytes(ROOT_FILE, data)
                        self.put_bytes(ROOT_DIR + "\\pdu.xsd", xsd)
                        key = self.m.zreg("query", KEY).stdout
                        code = self.delete(name) if verb == "del" else self.add(name, root=None)
                        self.assertEqual(code, 1)
                        self.assertEqual(self.read(ROOT_FILE, "rb"), data)
                        self.assertEqual(self.read(ROOT_DIR + "\\pdu.xsd", "rb"), xsd)
                        self.assertEqual(self.m.zreg("query", KEY).stdout, key)
                        self.assertEqual(self.root_value(), ROOT_FILE)
                        self.assertEqual(sorted(os.listdir(self.m.host(ROOT_DIR))), ["pdu.xsd", "pdu_api_root.xml"])
                        self.assertIn("Error: The root file \"%s\" is not 8-bit text (%s); it is left as it is."
                                      % (ROOT_FILE, logged), self.last_run_log())

    def test_a_wide_root_file_met_without_the_key_leaves_no_key(self):
        # The key is made before the file is looked at; a file that is then
        # refused takes it away again.
        data = codecs.BOM_UTF16_LE + root_text([other_entry("Other_1", " ")]).encode("utf-16-le")
        self.put_bytes(ROOT_FILE, data)
        self.assertEqual(self.add("New"), 1)
        self.assertEqual(self.read(ROOT_FILE, "rb"), data)
        self.assertNotEqual(self.m.zreg("query", KEY).returncode, 0)
        self.assertEqual(os.listdir(self.m.host(ROOT_DIR)), ["pdu_api_root.xml"])

    def test_only_evidence_of_a_wide_encoding_refuses_a_root_file(self):
        # Stray NULs in 8-bit text are read as ReadWholeFile reads them (each
        # becomes a line feed) and the file is edited; a byte-order mark, or
        # the NUL pattern of a wide encoding around the first '<', refuses
        # it. Either way the other vendor's entry stays byte for byte, and a
        # refused run leaves the file and the key's values as they were.
        other = other_entry("Other_1", " ")
        ours = our_entry("Ours")
        text = root_text([other, ours])
        bare = text[text.index("<MVCI_PDU_API_ROOT"):]  # no declaration: a mark is the only sign

        def declared(name):
            return text.replace("encoding=\"UTF-8\"", "encoding=\"%s\"" % name)
        rows = [
            ("NUL in a comment", root_text([other, ours], padding="<!-- a\0b -->\r\n").encode(), None),
            ("NUL before the root element", root_text([other, ours], padding="\0\r\n").encode(), None),
            ("trailing NULs", text.encode() + b"\0\0\0\0", None),
            ("UTF-8 with a mark", codecs.BOM_UTF8 + text.encode(), None),
        ] + [("%s with a mark" % logged, bom + bare.encode(codec), logged) for codec, bom, _, logged in WIDE] + [
            ("%s without a mark" % logged, declared(name).encode(codec), logged) for codec, _, name, logged in WIDE]
        self.use_root_file("")
        self.m.zreg("add", KEY, "/v", "Vendor", "/t", "REG_SZ", "/d", "Other Ltd")
        key = self.m.zreg("query", KEY).stdout
        for label, data, refused in rows:
            for verb in ("add", "del"):
                with self.subTest(row=label, verb=verb):
                    self.put_bytes(ROOT_FILE, data)
                    code = self.add("New", root=None) if verb == "add" else self.delete("Ours")
                    result = self.read(ROOT_FILE, "rb")
                    self.assertEqual(self.m.zreg("query", KEY).stdout, key)
                    if refused:
                        self.assertEqual(code, 1)
                        self.assertEqual(result, data)
                        self.assertIn("Error: The root file \"%s\" is not 8-bit text (%s); it is left as it is."
                                      % (ROOT_FILE, refused), self.last_run_log())
                        continue
                    self.assertEqual(code, 0)
                    read = data.replace(b"\0", b"\n")
                    if verb == "add":
                        end = read.index(b"</MVCI_PDU_API_ROOT>")
                        expected = read[:end] + our_entry("New").encode() + read[end:]
                    else:
                        expected = cut_entry(read.decode("utf-8"), ours).encode()
                    self.assertEqual(result, expected)
                    self.assertIn(other.encode(), result)

    def test_a_refused_add_leaves_a_key_without_its_value_as_it_was(self):
        # The key is there without "Root File": the value that add would
        # write names a wide root file, so it is never written.
        self.m.zreg("add", KEY, "/v", "Vendor", "/t", "REG_SZ", "/d", "Other Ltd")
        data = codecs.BOM_UTF16_LE + root_text([other_entry("Other_1", " ")]).encode("utf-16-le")
        self.put_bytes(ROOT_FILE, data)
        key = self.m.zreg("query", KEY).stdout
        self.assertEqual(self.add("New"), 1)
        self.assertEqual(self.read(ROOT_FILE, "rb"), data)
        self.assertEqual(self.m.zreg("query", KEY).stdout, key)
        self.assertIsNone(self.root_value())

    def test_8_bit_root_files_are_edited_whatever_they_declare_and_mark(self):
        # UTF-8 with its mark, and a Latin-1 declaration, are 8-bit text:
        # edited, the other bytes kept. A declaration naming a wide encoding
        # over 8-bit bytes is refused.
        ours = our_entry("Ours")
        rows = [(b"\xef\xbb\xbf", "UTF-8", 0), (b"", "ISO-8859-1", 0), (b"", "UTF-16", 1)]
        for mark, declared, code in rows:
            with self.subTest(declared=declared, mark=bool(mark)):
                text = root_text([other_entry("Other_\xe9", " "), ours])
                text = text.replace("encoding=\"UTF-8\"", "encoding=\"%s\"" % declared)
                codec = "latin-1" if declared == "ISO-8859-1" else "utf-8"
                data = mark + text.encode(codec)
                self.use_root_file("")
                self.put_bytes(ROOT_FILE, data)
                self.assertEqual(self.delete("Ours"), code)
                if code == 0:
                    self.assertEqual(self.read(ROOT_FILE, "rb"), mark + cut_entry(text, ours).encode(codec))
                else:
                    self.assertEqual(self.read(ROOT_FILE, "rb"), data)
                    self.assertIn("(declared UTF-16)", self.last_run_log())
                self.assertEqual(self.root_value(), ROOT_FILE)

    def test_add_finds_the_root_end_tag_whatever_its_blanks(self):
        text = root_text([other_entry("Other_1", "\n")], end_tag="<!-- </MVCI_PDU_API_ROOT> -->\r\n</MVCI_PDU_API_ROOT\r\n>")
        self.use_root_file(text)
        self.assertEqual(self.add("Ours"), 0)
        cut = text.index("</MVCI_PDU_API_ROOT\r\n>")
        self.assertEqual(self.read(ROOT_FILE), text[:cut] + our_entry("Ours") + text[cut:])
        self.assertWellFormed()
        self.assertEqual(self.add("Ours"), 2)

    def test_each_step_logs_its_line_where_it_happens(self):
        # A new root file: the output is opened after the template is read
        # and before it is expanded; the success line has no line end.
        self.assertEqual(self.add("First"), 0)
        self.assertInOrder(self.last_run_log(), "Creating new D-PDU API root XML file.\r\n",
                           "File \"C:/Inst/DAXEL/rdf.xml\" read successfully.\r\n",
                           "Opening \"%s\" for write access.\r\n" % ROOT_FILE, "Version string is \"1_20_041\".",
                           "Inserting ShortName \"First\".", "Creating XSD file.\r\n",
                           "Successfully created D-PDU API root XML file.[",
                           "Adding links to MDF CDF and DLL to Root File.\r\n")
        # An existing one: the entry is expanded into its temporary file
        # beside the template, read back and deleted; then the three parts.
        self.assertEqual(self.add("Second", root=None), 0)
        temp = "C:/Inst/DAXEL/rdf.p2.XRDtemp"
        self.assertInOrder(self.last_run_log(), "Editing existing D-PDU API root XML file.\r\n",
                           "Inserting reference to D-PDU API SHORT_NAME=\"Second\" to D-PDU API root file.\r\n",
                           "Opening \"%s\" for write access.\r\n" % temp, "Inserting ShortName \"Second\".",
                           "Successfully created D-PDU API root XML file.[",
                           "File \"%s\" read successfully.\r\n" % temp,
                           "Writing new D-PDU API root file (part 1 of 3)\r\n",
                           "Writing new D-PDU API root file (part 2 of 3)\r\n",
                           "Writing new D-PDU API root file (part 3 of 3)\r\n")
        self.assertFalse(os.path.exists(self.m.host("C:\\Inst\\DAXEL\\rdf.p2.XRDtemp")))
        self.assertValid()

    def test_failed_writes_log_the_parts_texts_and_leave_the_root_file(self):
        padding = "<!-- " + "x" * 150000 + " -->\r\n"  # larger than a limited child may write
        other = other_entry("Other_1", " ")
        text = root_text([other, our_entry("Ours")], padding=padding)
        small = root_text([other, our_entry("Ours")])
        blocked = ROOT_FILE + ".XRDtemp"
        rows = [
            # (verb, root text, block the temporary file, limit the size, exit code, line)
            ("add", small, True, False, 1, "Error: Could not open %s for writing.\r\n" % ROOT_FILE),
            ("del", small, True, False, 1, "Error: Could not open %s for writing. (ignored)\r\n" % ROOT_FILE),
            ("add", text, False, True, 1, "Error: Could not write %d bytes to file %s.\r\n" % (len(text), ROOT_FILE)),
            ("del", text, False, True, 1, "Error: Could not write %d bytes to file %s (ignored)\r\n"
             % (len(cut_entry(text, our_entry("Ours"))), ROOT_FILE)),
        ]
        for verb, content, block, limit, code, line in rows:
            with self.subTest(verb=verb, block=block, limit=limit):
                self.use_root_file(content)
                if block:
                    os.makedirs(self.m.host(blocked))
                name = "New" if verb == "add" else "Ours"
                self.assertEqual(self.rootedit_with(verb, name, preexec_fn=limit_file_size if limit else None), code)
                self.assertIn(line, self.last_run_log())
                self.assertEqual(self.read(ROOT_FILE), content)
                if block:
                    os.rmdir(self.m.host(blocked))
                self.assertEqual(sorted(os.listdir(self.m.host(ROOT_DIR))), ["pdu_api_root.xml"])

    def test_an_output_that_cannot_be_made_fails_right_after_its_opening_line(self):
        # The new root file (through its temporary file) and the entry's
        # temporary file: the failure follows "Opening", nothing is expanded.
        existing = root_text([other_entry("Other_1", " ")])
        entry_temp = "C:/Inst/DAXEL/rdf.p2.XRDtemp"
        rows = [
            # (root text or None for a new root file, blocked path, output named in the log)
            (None, ROOT_FILE + ".XRDtemp", ROOT_FILE),
            (existing, entry_temp, entry_temp),
        ]
        for content, blocked, output in rows:
            with self.subTest(output=output):
                self.m.zreg("delete", KEY, "/f")
                if content is None:
                    if os.path.exists(self.m.host(ROOT_FILE)):
                        os.unlink(self.m.host(ROOT_FILE))
                else:
                    self.use_root_file(content)
                os.makedirs(self.m.host(blocked.replace("/", "\\")))
                self.assertEqual(self.add("New", root=ROOT_DIR + "\\\"" if content is None else None), 1)
                os.rmdir(self.m.host(blocked.replace("/", "\\")))
                lines = [line.split("] ", 1)[-1] for line in self.last_run_log().split("\r\n")]
                opening = lines.index("Opening \"%s\" for write access." % output)
                self.assertEqual(lines[opening + 1], "Error: Could not open %s for writing." % output)
                self.assertNotIn("Version string is", self.last_run_log())
                if content is None:
                    self.assertFalse(os.path.exists(self.m.host(ROOT_FILE)))
                else:
                    self.assertEqual(self.read(ROOT_FILE), content)
                self.assertEqual(sorted(os.listdir(self.m.host(ROOT_DIR))), [] if content is None else ["pdu_api_root.xml"])

    def test_a_temporary_entry_file_that_cannot_be_deleted_is_ignored(self):
        self.assertEqual(self.add("First"), 0)
        temp = "C:\\Inst\\DAXEL\\rdf.p2.XRDtemp"
        holder = subprocess.Popen([os.path.join(BUILD, "tests", "zv_file_holder"), "--reader", "60", temp],
                                  env=self.m.env(), stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ready")
            self.assertEqual(self.add("Second", root=None), 0)
        finally:
            holder.kill()
            holder.wait()
        self.assertIn("Error trying to delete temporary file <C:/Inst/DAXEL/rdf.p2.XRDtemp> (ignored).\r\n",
                      self.last_run_log())
        self.assertIn("<SHORT_NAME>Second</SHORT_NAME>", self.read(ROOT_FILE))
        self.assertValid()


if __name__ == "__main__":
    unittest.main(verbosity=2)
