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

        # An action the library does not have.
        r = subprocess.run([os.path.join(BIN, "zmsihost"), "Nope", "--data", "x"], env=env, capture_output=True)
        assert r.returncode == 2
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("test_zmsihost.py: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
