"""The simulated device's CGI scripts below "/cgi-bin".

  formular.fcgi  forms in the query string: SMGNT (versions, SysBootNext),
                 ASYS (reboot), GSINF (system information), AVMOD (DoIP)
  fupload.cgi    multipart uploads UPD_FW_FileBASEIMAGE / UPD_FW_FileSOFTPACK
  status.cgi     what the device does with an upload, as text

Answers are in the device's format key=value&key=value. The device has two
boot slots: a written image goes to the slot that is not booted and boots
next; after a reboot the TCP REQUEST MODULES answer (the device options
"image", "module", "module_version") shows what runs. A written package is
the running module at once.

Test files have a header line of our own, then the payload:
  ZELVORN-IMAGE <version> <sha256 of the payload>\\n
  ZELVORN-PACKAGE <module> <version> <sha256 of the payload>\\n
(sim/device/make_update_file.py writes them.) The device hashes the payload
while it reads the body; a file whose header or checksum does not fit is
refused.

Faults, keys of the control file (off until set; a key left out of a later
control file keeps its value):
  upload_rate         bytes/s the device reads an upload at (in reads of an
                      eighth of a second's bytes, as a slow link moves it)
  upload_slow_ms      only the upload's first this many ms go at upload_rate,
                      the rest at full speed (a slow stretch of a long upload)
  upload_fail         uploads are answered "update failed: ..." after reading
  upload_stall_after  stop reading an upload after this many bytes and keep
                      the connection until the client gives up
  truncate            names ("formular.fcgi", "fupload.cgi", "status.cgi" or a
                      form id such as "SMGNT") whose answer is cut short
  wrong_boot_echo     a SysBootNext switch echoes the other slot
  reboot_silent       a reboot request gets no answer (the device reboots and
                      holds the connection for reboot_silent_ms, 15000)
  http_status         {name: status} as for truncate: answered with that status
  sysinfo_omit        keys left out of the GSINF answer
  write_ms            how long writing an image takes (2000)
  write_script        the status answers of writing an image, driven by the
                      client: each status.cgi request takes the next entry (a
                      text, or {"http": status} for a failed answer); the
                      upload is answered once the last entry is taken, and
                      that last status answer goes out only after the client
                      has closed the upload's connection (a status answer
                      after completion)
  image2, booted_slot the second slot's image and the booted slot at start
  image_not_taken     a written image never starts: at the reboot the device
                      comes back with the image it ran before, and the slot
                      that was written is empty again (so the next update
                      writes the image once more)
"""
import hashlib
import os
import select
import tempfile
import threading
import time

import web_interface
from web_interface import CGI, Truncated

HEADER_MAX = 512


def opt(web, name, default=None):
    web.device.reload_control()
    value = web.device.opts.get(name)
    return default if value is None else value


def soft(web):
    """The device's software state (created on first use)."""
    with web.lock:
        st = web.state.get("soft")
        if st is None:
            booted = int(opt(web, "booted_slot", 1))
            other = opt(web, "image2", "4.0r00-5000-100")
            st = {"slots": {1: None, 2: None}, "booted": booted, "next": booted,
                  "status": "ready", "started": time.monotonic(), "doip": None}
            st["slots"][3 - booted] = other
            web.state["soft"] = st
        st["slots"][st["booted"]] = opt(web, "image")
        return st


def fault_for(web, key, names):
    table = opt(web, key, [])
    if isinstance(table, dict):
        for n in names:
            if n in table:
                return table[n]
        return None
    return next((n for n in names if n in table), None)


def answer(web, names, text):
    """The scripts' answers with the faults for these names applied."""
    status = fault_for(web, "http_status", names)
    if status:
        return int(status), b"error\n"
    body = text.encode("latin-1", "replace")
    if fault_for(web, "truncate", names):
        return 200, Truncated(body[:max(1, len(body) // 2)])
    return 200, body


# -- formular.fcgi ---------------------------------------------------------

# A form's answer takes the faults named for the script and for its form id.
FORMULAR = ["formular.fcgi"]

def running_text(web):
    return "%s %s" % (opt(web, "module"), opt(web, "module_version"))


def smgnt_value(web, st, key):
    if key.startswith("VersionImage") and key[12:].isdigit():
        return st["slots"].get(int(key[12:])) or ""
    return {
        "VersionRescue": "rescue-1.0",
        "VersionUBoot": "2019.04-zv",
        "SysBooted": str(st["booted"]),
        "SysBootNext": str(st["next"]),
        "UsrAppsAvailable": running_text(web),
        "UsrAppsRunning": running_text(web),
    }.get(key, "")


def form_smgnt(web, request, st):
    nxt = request.field("SysBootNext")
    if request.field("FORM_TRIGGER") == "submit" and nxt is not None:
        if nxt not in ("1", "2") or not st["slots"].get(int(nxt)):
            return answer(web, FORMULAR + ["SMGNT"], "SysBootNext=%s\n" % st["next"])
        st["next"] = int(nxt)
        web.device.record({"event": "bootnext", "slot": st["next"]})
        echo = 3 - st["next"] if opt(web, "wrong_boot_echo") else st["next"]
        return answer(web, FORMULAR + ["SMGNT"], "SysBootNext=%d\n" % echo)
    keys = [k for k in (request.field("REQ_KEYS") or "").split(",") if k]
    return answer(web, FORMULAR + ["SMGNT"], "&".join("%s=%s" % (k, smgnt_value(web, st, k)) for k in keys))


def reboot(web, st):
    """The device boots the slot chosen next; REQUEST MODULES follows."""
    if opt(web, "image_not_taken") and st["next"] != st["booted"]:
        st["slots"][st["next"]] = None
        st["next"] = st["booted"]
    st["booted"] = st["next"]
    image = st["slots"].get(st["booted"])
    with web.device.lock:
        web.device.opts["image"] = image
    web.device.record({"event": "web_reboot", "slot": st["booted"], "image": image})
    web.device.reboot_now()


def form_asys(web, request, st):
    if request.field("SysRebootLock") != "1":
        return answer(web, FORMULAR + ["ASYS"], "SysRebootLock=0")
    if opt(web, "reboot_silent"):
        reboot(web, st)
        time.sleep(opt(web, "reboot_silent_ms", 15000) / 1000.0)
        return 200, None
    threading.Timer(0.2, reboot, (web, st)).start()
    return answer(web, FORMULAR + ["ASYS"], "SysRebootLock=1")


def form_gsinf(web, request, st):
    values = {
        "VersionSystem": st["slots"].get(st["booted"]) or "",
        "VersionUBoot": "2019.04-zv",
        "VersionDIAG": opt(web, "module_version"),
        "VersionWLANap": "ap-1.2",
        "VersionWLANsta": "sta-1.2",
        "Systime": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime()),
        "Uptime": str(int(time.monotonic() - st["started"])),
        "CPUload": "7",
        "SDCfree": "3812",
        "MEMfree": "61440",
    }
    omit = opt(web, "sysinfo_omit", [])
    keys = [k for k in (request.field("REQ_KEYS") or "").split(",") if k in values and k not in omit]
    return answer(web, FORMULAR + ["GSINF"], "&".join("%s=%s" % (k, values[k]) for k in keys))


def form_avmod(web, request, st):
    value = request.field("DOIPset")
    if value is None:
        return 400, b"missing DOIPset\n"
    st["doip"] = value
    web.device.record({"event": "config", "form": "AVMOD", "key": "DOIPset", "value": value})
    return answer(web, FORMULAR + ["AVMOD"], "DOIPset=%s" % value)


FORMS = {"SMGNT": form_smgnt, "ASYS": form_asys, "GSINF": form_gsinf, "AVMOD": form_avmod}


def formular(web, request):
    form = request.field("FORM_ID") or ""
    status = fault_for(web, "http_status", ["formular.fcgi"])
    if status:
        return int(status), b"error\n"
    if form not in FORMS:
        return 400, b"unknown form\n"
    return FORMS[form](web, request, soft(web))


# -- fupload.cgi -----------------------------------------------------------

class CheckedSink:
    """Reads a test file as it arrives: the header line, the payload's hash,
    and (with --upload-dir) the file itself, renamed into place once whole."""

    def __init__(self, web, name):
        self.web = web
        self.name = name
        self.head = bytearray()
        self.header = None
        self.hash = hashlib.sha256()
        self.size = 0
        self.file = None
        self.tmp = None
        folder = getattr(web.device.args, "upload_dir", None)
        if folder:
            os.makedirs(folder, exist_ok=True)
            fd, self.tmp = tempfile.mkstemp(dir=folder, prefix=".upload-")
            self.file = os.fdopen(fd, "wb")

    def write(self, data):
        self.size += len(data)
        if self.file:
            self.file.write(data)
        if self.header is None:
            need = HEADER_MAX + 1 - len(self.head)
            self.head.extend(data[:need])
            rest = data[need:]
            nl = self.head.find(b"\n")
            if nl < 0:
                if len(self.head) > HEADER_MAX:
                    self.header = b""  # no header line: refused at the end
                return
            self.header = bytes(self.head[:nl])
            data = bytes(self.head[nl + 1:]) + bytes(rest)
        self.hash.update(data)

    def close(self):
        if self.file:
            self.file.close()
            self.file = None

    def verify(self, kind):
        """(name, version) of a whole file of this kind, or an error text."""
        words = (self.header or b"").decode("latin-1").split(" ")
        want = {"image": ("ZELVORN-IMAGE", 3), "package": ("ZELVORN-PACKAGE", 4)}[kind]
        if len(words) != want[1] or words[0] != want[0]:
            return None, "not a %s file" % kind
        if words[-1] != self.hash.hexdigest():
            return None, "checksum mismatch"
        return (words[1:-1] if kind == "package" else [None, words[1]]), None

    def keep(self, label):
        if self.tmp:
            folder = os.path.dirname(self.tmp)
            os.replace(self.tmp, os.path.join(folder, label))
            self.tmp = None

    def discard(self):
        if self.tmp:
            os.unlink(self.tmp)
            self.tmp = None


def file_sink(web, name, filename):
    if name in ("UPD_FW_FileBASEIMAGE", "UPD_FW_FileSOFTPACK"):
        return CheckedSink(web, name)
    return web_interface.MemorySink()


def peer_closed(sock, limit_s=600):
    """Waits until the client closes the connection (or gives up on a
    stalled upload), at most `limit_s`."""
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if poller.poll(200):
            return


def body_hook(web, path, received, total):
    if path != "/cgi-bin/fupload.cgi":
        return True
    st = soft(web)
    with web.lock:
        st["status"] = "receiving upload"
    me = threading.current_thread()
    stall = opt(web, "upload_stall_after", 0)
    if stall and received >= stall:
        web.device.record({"event": "upload_stalled", "received": received, "total": total})
        peer_closed(me.request_socket)
        return False
    rate = slow_rate(web)
    if rate:
        ahead = received / float(rate) - (time.monotonic() - me.request_started)
        if ahead > 0:
            time.sleep(ahead)
    return True


def slow_rate(web):
    """The rate the running upload is read at now; 0 for full speed."""
    rate = opt(web, "upload_rate", 0)
    slow_ms = opt(web, "upload_slow_ms", 0)
    started = getattr(threading.current_thread(), "request_started", None)
    if rate and slow_ms and started is not None and (time.monotonic() - started) * 1000 >= slow_ms:
        return 0
    return rate


def read_size(web, path):
    rate = slow_rate(web) if path == "/cgi-bin/fupload.cgi" else 0
    if not rate:
        return None
    return max(256, rate // 8)


SCRIPT_WAIT_S = 60  # a client that stops polling does not hold the device for good


def script_cond(web):
    with web.lock:
        return web.state.setdefault("script_cond", threading.Condition())


def scripted_write(web, st, script):
    """Writes as the client's status requests take the script's entries."""
    cond = script_cond(web)
    with cond:
        st["script"] = list(script)
        st["upload_socket"] = getattr(threading.current_thread(), "request_socket", None)
        cond.wait_for(lambda: not st["script"], SCRIPT_WAIT_S)
        st["script"] = []


def scripted_status(web, st):
    """The next entry of a running write script, or None without one."""
    cond = script_cond(web)
    with cond:
        if not st.get("script"):
            return None
        entry = st["script"].pop(0)
        last = not st["script"]
        sock = st.get("upload_socket")
        if isinstance(entry, str):
            with web.lock:
                st["status"] = entry
        cond.notify_all()
    if last and sock is not None:
        peer_closed(sock, SCRIPT_WAIT_S)
    if isinstance(entry, dict):
        return int(entry.get("http", 500)), b"error\n"
    return answer(web, ["status.cgi"], entry + "\n")


def write_image(web, st, version):
    """The device unpacks, writes and checks the image, with status texts."""
    script = opt(web, "write_script")
    if script:
        scripted_write(web, st, script)
        return
    total = opt(web, "write_ms", 2000) / 1000.0
    steps = [("unpacking" + " ." * k) for k in range(1, 6)]
    steps += ["writing image %d%%" % p for p in range(10, 101, 10)]
    steps += ["::check:: image %s verified" % version]
    for text in steps:
        with web.lock:
            st["status"] = text
        time.sleep(total / len(steps))


def fupload(web, request):
    st = soft(web)
    files = [p for p in request.parts if p.filename is not None]
    image = next((p for p in files if p.name == "UPD_FW_FileBASEIMAGE"), None)
    package = next((p for p in files if p.name == "UPD_FW_FileSOFTPACK"), None)
    part = image or package
    # Only the one file the device takes is kept; every other is dropped.
    for p in files:
        if p is not part and isinstance(p.sink, CheckedSink):
            p.sink.discard()
    if part is None or request.field("FORM_ID") != "SUPD" or not isinstance(part.sink, CheckedSink):
        if part is not None and isinstance(part.sink, CheckedSink):
            part.sink.discard()
        return answer(web, ["fupload.cgi"], "update failed: no file\n")
    kind = "image" if part is image else "package"
    ident, error = part.sink.verify(kind)
    if error is None and opt(web, "upload_fail"):
        error = "device refused the file"
    event = {"event": "upload", "kind": kind, "bytes": part.size, "ok": error is None}
    if error is not None:
        part.sink.discard()
        event["error"] = error
        web.device.record(event)
        with web.lock:
            st["status"] = "update failed"
        return answer(web, ["fupload.cgi"], "update failed: %s\n" % error)
    if kind == "image":
        version = ident[1]
        write_image(web, st, version)
        with web.lock:
            slot = 3 - st["booted"]
            st["slots"][slot] = version
            st["next"] = slot
        part.sink.keep("image-slot%d.bin" % slot)
        event.update({"version": version, "slot": slot})
        web.device.record(event)
        return answer(web, ["fupload.cgi"], "system-image update complete\n")
    name, version = ident
    with web.device.lock:
        web.device.opts["module"] = name
        web.device.opts["module_version"] = version
    part.sink.keep("package-%s.bin" % name.replace("/", "_"))
    with web.lock:
        st["status"] = "ready"
    event.update({"module": name, "version": version})
    web.device.record(event)
    return answer(web, ["fupload.cgi"], "software-package update succeeded\n")


def status(web, request):
    st = soft(web)
    scripted = scripted_status(web, st)
    if scripted is not None:
        return scripted
    with web.lock:
        text = st["status"]
    return answer(web, ["status.cgi"], text + "\n")


CGI["formular.fcgi"] = formular
CGI["fupload.cgi"] = fupload
CGI["status.cgi"] = status
web_interface.FILE_SINK = file_sink
web_interface.BODY_HOOK = body_hook
web_interface.READ_SIZE = read_size
