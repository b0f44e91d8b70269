#!/usr/bin/env python3
"""kelvaneca through zmsihost, as the installer runs its actions: real INI
files and folders below a fresh ZELVORN_ROOT, the properties set, the log
messages, the log file and the result as exit status. configparser reads
what WriteIni wrote."""
import configparser
import os
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.join(os.environ["ZV_BUILD_DIR"], "bin")


def host(root, win):
    assert win[1:3] == ":\\"
    return os.path.join(root, "drives", win[0].lower(), *win[3:].split("\\"))


def zmsihost(env, action, data, *extra):
    r = subprocess.run([os.path.join(BIN, "zmsihost"), action, "--data", data, *extra], env=env,
                       capture_output=True, text=True, timeout=60)
    lines = r.stdout.splitlines()
    props = dict(l[len("property "):].split("=", 1) for l in lines if l.startswith("property "))
    logs = [l[len("log "):] for l in lines if l.startswith("log ")]
    result = int([l for l in lines if l.startswith("result ")][0].split()[1])
    assert not any(l.startswith("open records") for l in lines), r.stdout
    assert r.returncode == (result & 0xFF), (r.returncode, result)
    return result, props, logs


def u16(text):
    return b"\xff\xfe" + text.encode("utf-16-le")


# Files other programs keep, each written by WriteIni / WritePathToIni:
# bytes before, the data's section|key|value, the bytes after (the same bytes
# when nothing may change), RES and the result.
SHARED = [
    ("UTF-16 LE of another program",
     u16("[Other]\r\nKeep=\u00e4\r\n[Monitoring]\r\nLevel=1\r\n"), "WriteIni", "Monitoring|Level|3",
     u16("[Other]\r\nKeep=\u00e4\r\n[Monitoring]\r\nLevel=3\r\n"), "success", 0),
    ("UTF-16 LE, a new entry", u16("[Other]\r\nKeep=1\r\n"), "WritePathToIni", "Monitoring|Trace|D:\\T\\",
     u16("[Other]\r\nKeep=1\r\n[Monitoring]\r\nTrace=D:\\T\r\n"), "success", 0),
    ("UTF-8 with its mark and LF", b"\xef\xbb\xbf[Monitoring]\nLevel=1\n; note\n[Other]\nKeep=1\n", "WriteIni",
     "Monitoring|Trace|x", b"\xef\xbb\xbf[Monitoring]\nLevel=1\n; note\nTrace=x\n[Other]\nKeep=1\n", "success", 0),
    ("names with blanks", b"[Monitoring]\r\nLevel=1\r\n", "WriteIni", " Monitoring | Level |4",
     b"[Monitoring]\r\nLevel=4\r\n", "success", 0),
    ("non-ASCII case", "[Ger\u00e4te]\r\n\u00dcber=1\r\n".encode(), "WriteIni", "GER\u00c4TE|\u00fcber|2",
     "[Ger\u00e4te]\r\n\u00dcber=2\r\n".encode(), "success", 0),
    ("a key beginning with ';'", b"[Monitoring]\r\nLevel=1\r\n", "WriteIni", "Monitoring|;Level|2",
     b"[Monitoring]\r\nLevel=1\r\n", "failed", 1603),
    ("8-bit text", b"[Other]\r\nKeep=\xe4\r\n", "WriteIni", "Other|New|1", b"[Other]\r\nKeep=\xe4\r\nNew=1\r\n",
     "success", 0),
    ("old Mac line ends", b"[Settings]\rPath=old\r", "WriteIni", "Settings|Path|new", b"[Settings]\rPath=new\r",
     "success", 0),
    ("a cut CR LF at the end", b"[Settings]\r\nLevel=3\r", "WriteIni", "Settings|Path|new",
     b"[Settings]\r\nLevel=3\rPath=new\r\n", "success", 0),
    ("UTF-16 BE", b"\xfe\xff" + "[Other]\r\n".encode("utf-16-be"), "WriteIni", "Other|New|1",
     b"\xfe\xff" + "[Other]\r\n".encode("utf-16-be"), "failed", 0),
]


def shared_files(env, root):
    ini = host(root, "C:\\Shared\\a.ini")
    os.makedirs(os.path.dirname(ini), exist_ok=True)
    for name, before, action, entry, after, outcome, result in SHARED:
        with open(ini, "wb") as f:
            f.write(before)
        res, props, _ = zmsihost(env, action, "C:\\Shared\\a.ini|%s|RES" % entry)
        with open(ini, "rb") as f:
            got = f.read()
        assert (res, props.get("RES"), got) == (result, outcome, after), (name, res, props, got)
        assert os.listdir(os.path.dirname(ini)) == ["a.ini"], (name, os.listdir(os.path.dirname(ini)))
        if outcome == "success":
            section, key, _ = entry.split("|")
            _, props, _ = zmsihost(env, "ReadPathFromIni", "C:\\Shared\\a.ini|%s|%s|V|RES" % (section, key))
            expect = {"Monitoring|Level|3": "3", "Monitoring|Trace|D:\\T\\": "D:\\T", "Monitoring|Trace|x": "x",
                      " Monitoring | Level |4": "4", "GER\u00c4TE|\u00fcber|2": "2", "Other|New|1": "1",
                      "Settings|Path|new": "new"}[entry]
            assert props == {"V": expect, "RES": "success"}, (name, props)

    # Bytes that are no UTF-8 have no UTF-16 form: the host refuses them, and
    # neither a new file nor a UTF-16 one gets a U+FFFD in their place.
    for before in (None, u16("[Other]\r\nKeep=1\r\n")):
        if before is None:
            os.unlink(ini)
        else:
            with open(ini, "wb") as f:
                f.write(before)
        r = subprocess.run([os.path.join(BIN, "zmsihost"), "WriteIni", "--data", "C:\\Shared\\a.ini|\udce9|aa|x|RES"],
                           env=env, capture_output=True, timeout=60)
        assert r.returncode == 2 and b"result" not in r.stdout, r
        if before is None:
            assert not os.path.exists(ini)
        else:
            with open(ini, "rb") as f:
                assert f.read() == before

    # Kinds of files: a read-only one and one another program holds without
    # write sharing are refused and stay; a link is written through, a file
    # of two names stays one file.
    body = b"[Monitoring]\r\nLevel=1\r\n"
    folder = os.path.dirname(ini)
    for kind in ("read-only", "held", "symbolic link", "hard link"):
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        real = os.path.join(folder, "real.ini") if "link" in kind else ini
        with open(real, "wb") as f:
            f.write(body)
        holder = None
        if kind == "read-only":
            os.chmod(ini, 0o444)
        elif kind == "held":
            holder = subprocess.Popen([os.path.join(os.environ["ZV_BUILD_DIR"], "tests", "zv_file_holder"), "60",
                                       "C:\\Shared\\a.ini"], env=env, stdout=subprocess.PIPE, text=True)
            assert holder.stdout.readline().strip() == "ready"
        elif kind == "symbolic link":
            os.symlink("real.ini", ini)
        else:
            os.link(real, ini)
        try:
            res, props, _ = zmsihost(env, "WriteIni", "C:\\Shared\\a.ini|Monitoring|Level|2|RES")
        finally:
            if holder:
                holder.kill()
                holder.wait()
        refused = kind in ("read-only", "held")
        assert (res, props) == (0, {"RES": "failed" if refused else "success"}), (kind, props)
        with open(real, "rb") as f:
            assert f.read() == (body if refused else b"[Monitoring]\r\nLevel=2\r\n"), kind
        if kind == "symbolic link":
            assert os.path.islink(ini)
        if kind == "hard link":
            assert os.stat(ini).st_nlink == 2
        os.chmod(real, 0o644)
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))

    # A link where a fixed temporary name would be, and a file of that name:
    # neither is written through or taken; a 0600 file stays 0600.
    folder = os.path.dirname(ini)
    with open(ini, "wb") as f:
        f.write(b"[Monitoring]\r\nLevel=1\r\n")
    os.chmod(ini, 0o600)
    target = os.path.join(folder, "other.dat")
    with open(target, "wb") as f:
        f.write(b"another program's file")
    os.symlink(target, ini + ".tmp")
    res, props, _ = zmsihost(env, "WriteIni", "C:\\Shared\\a.ini|Monitoring|Level|2|RES")
    assert (res, props) == (0, {"RES": "success"}), props
    with open(target, "rb") as f:
        assert f.read() == b"another program's file"
    assert os.path.islink(ini + ".tmp") and os.stat(ini).st_mode & 0o7777 == 0o600, oct(os.stat(ini).st_mode)
    os.unlink(ini + ".tmp")
    with open(ini + ".tmp", "wb") as f:
        f.write(b"kept")
    res, props, _ = zmsihost(env, "WriteIni", "C:\\Shared\\a.ini|Monitoring|Level|5|RES")
    with open(ini, "rb") as f, open(ini + ".tmp", "rb") as g:
        assert (f.read(), g.read()) == (b"[Monitoring]\r\nLevel=5\r\n", b"kept")
    assert sorted(os.listdir(folder)) == ["a.ini", "a.ini.tmp", "other.dat"], os.listdir(folder)

    # A host file whose name holds a backslash is deleted where it was found,
    # never the file its name would name as a Windows path.
    w = host(root, "C:\\W")
    os.makedirs(os.path.join(w, "a"))
    for path in (os.path.join(w, "a\\b.tmp"), os.path.join(w, "a", "b.tmp")):
        with open(path, "wb") as f:
            f.write(b"x")
    res, _, logs = zmsihost(env, "DeleteFileWithWildCard", "C:\\W\\*.tmp")
    assert res == 0 and logs == [], logs
    assert sorted(os.listdir(w)) == ["a"] and os.listdir(os.path.join(w, "a")) == ["b.tmp"], os.listdir(w)


def main():
    root = tempfile.mkdtemp(prefix="zv-kelvaneca-")
    env = dict(os.environ, ZELVORN_ROOT=root)
    try:
        ini = host(root, "C:\\Setup\\setup.ini")
        os.makedirs(os.path.dirname(ini))
        with open(ini, "w", newline="") as f:
            f.write("[Install]\r\nProgramGroup=Kelvane\\D-PDU API\r\n[Monitoring]\r\nTraceFilePath=D:\\Trace\\\r\n")

        # The package's own data forms.
        res, props, logs = zmsihost(env, "ReadIni", "C:\\Setup\\setup.ini|Install|ProgramGroup|GROUP_BY_INI|CARESULT")
        assert (res, props, logs) == (0, {"GROUP_BY_INI": "Kelvane\\D-PDU API", "CARESULT": "success"}, []), props
        res, props, _ = zmsihost(env, "ReadPathFromIni",
                                 "C:\\Setup\\setup.ini|Monitoring|TraceFilePath|MONTRACEPATH|CARESULT")
        assert props == {"MONTRACEPATH": "D:\\Trace", "CARESULT": "success"}, props
        # A double separator reads as one.
        res, props, logs = zmsihost(env, "ReadIni", "C:\\Setup\\setup.ini||Install|ProgramGroup|GROUP_BY_INI|CARESULT")
        assert (res, props, logs) == (0, {"GROUP_BY_INI": "Kelvane\\D-PDU API", "CARESULT": "success"}, []), props

        # Empty data fails the action with 1603; the log file gets the message.
        log = os.path.join(root, "msi.log")
        res, props, logs = zmsihost(env, "ReadIni", "", "--log", log)
        assert res == 1603 and props == {}, (res, props)
        with open(log) as f:
            assert f.read() == "-- kelvaneca -- ReadIni: Could not get size of CustomActionData\n"

        # WriteIni / WritePathToIni: configparser reads the result.
        res, props, _ = zmsihost(env, "WritePathToIni", "C:\\Setup\\drv.ini|Monitoring|TraceFilePath|D:\\Logs\\|RES")
        assert (res, props) == (0, {"RES": "success"}), props
        res, props, _ = zmsihost(env, "WriteIni", "C:\\Setup\\drv.ini|Monitoring|Level|3|RES")
        cp = configparser.ConfigParser()
        cp.optionxform = str
        cp.read(host(root, "C:\\Setup\\drv.ini"))
        assert dict(cp["Monitoring"]) == {"TraceFilePath": "D:\\Logs", "Level": "3"}, dict(cp["Monitoring"])

        # A refused property: -1 as the result, 255 as the exit status.
        res, props, logs = zmsihost(env, "ReadIni", "C:\\Setup\\setup.ini|Install|ProgramGroup|G|R", "--refuse", "G")
        assert res == -1 and "R" not in props and logs[-1] == "-- kelvaneca -- ReadIni returns -1", (res, logs)

        # DeleteFileWithWildCard and DeleteFolderTree on real folders.
        tmp = host(root, "C:\\Setup\\Tmp")
        os.makedirs(os.path.join(tmp, "keep.tmp"))
        for name in ("a.tmp", "B.TMP", "c.txt"):
            open(os.path.join(tmp, name), "w").close()
        res, _, logs = zmsihost(env, "DeleteFileWithWildCard", "C:\\Setup\\Tmp\\*.tmp")
        assert res == 0 and logs == [] and sorted(os.listdir(tmp)) == ["c.txt", "keep.tmp"], os.listdir(tmp)
        os.makedirs(host(root, "C:\\Kelvane\\A\\B"))
        open(host(root, "C:\\Kelvane\\note.txt"), "w").close()
        res, _, logs = zmsihost(env, "DeleteFolderTree", "C:\\Kelvane\\A\\B\\")
        assert res == 0 and not os.path.exists(host(root, "C:\\Kelvane\\A")), logs
        assert logs == ["-- kelvaneca -- RemoveDirectory 'C:\\Kelvane' failed with error 145"], logs

        shared_files(env, root)

        # An action the library does not have.
        r = subprocess.run([os.path.join(BIN, "zmsihost"), "Nope", "--data", "x"], env=env, capture_output=True)
        assert r.returncode == 2
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("test_zmsihost.py: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
