"""The simulated device's web interface.

An HTTP server on the device's address (port --http-port, 80 by default)
with the device's CGI scripts below "/cgi-bin" and the ioctls below
"/ioctl". Each path is served by a function of a table, so the parts of the
simulator that own a script register it here:

  CGI["formular.fcgi"] = fn(web, request) -> (status, body bytes)
  IOCTLS["GetWlanSettings"] = fn(web, pairs) -> (status, body bytes)

`request` carries the query items (`request.query`, a list of (name, value)
in order), the multipart parts of a POST (`request.parts`) and the raw
query text. Every request is recorded as one JSON line ("event": "http").
While the device reboots the server drops connections without answering.

Two faults belong to the interface itself, each a control-file key that
names requests: a script ("formular.fcgi"), a form id ("GSINF"), an ioctl
("GetWlanSettings"), an ioctl carrying a field ("WlanModeSwitch:Ack"), or
"*" for every request. web_hang: such a request is read whole and never
answered (the connection is held until the client closes it). web_empty:
it is read whole and the connection closed without a byte of answer (an
empty reply). Such a request is recorded with "status": null and "fault":
"hang" or "empty".

Bodies are read as a stream (uploads of 64 MiB and more): file parts go to
a sink (`FILE_SINK(web, name, filename)`, default: kept in memory) and
`BODY_HOOK(web, path, received, total)` is called after every chunk; it may
sleep (a slow device) and returns False to stop reading (a stalled one);
`READ_SIZE(web, path)` bounds the chunks (None: 64 KiB). A
script may answer `Truncated(body)`: the header announces more than is sent
and the connection closes.
"""
import http.server
import socketserver
import threading
import time
import urllib.parse

CGI = {}
IOCTLS = {}
FILE_SINK = None
BODY_HOOK = None
READ_SIZE = None  # READ_SIZE(web, path): bytes a body is read in, at most

CHUNK = 1 << 16  # larger reads cost fresh pages every time
MAX_BODY = 1 << 30
MAX_PART_HEAD = 8192


class Truncated(bytes):
    """An answer whose announced length is longer than what is sent."""


class MemorySink:
    def __init__(self):
        self.chunks = []
        self.size = 0

    def write(self, data):
        self.chunks.append(bytes(data))
        self.size += len(data)

    def close(self):
        pass

    def data(self):
        return b"".join(self.chunks)


class Part:
    """One part of a multipart form: its name, file name (None for a plain
    field) and contents."""

    def __init__(self, name, filename, data, sink=None):
        self.name = name
        self.filename = filename
        self.data = data
        self.sink = sink  # a file part's sink (its contents), else None
        self.size = sink.size if sink is not None and hasattr(sink, "size") else len(data)


class Request:
    def __init__(self, method, path, query_text, parts):
        self.method = method
        self.path = path
        self.query_text = query_text
        self.query = urllib.parse.parse_qsl(query_text, keep_blank_values=True)
        self.parts = parts

    def field(self, name, default=None):
        for key, value in self.query:
            if key == name:
                return value
        for part in self.parts:
            if part.name == name and part.filename is None:
                return part.data.decode("latin-1")
        return default


def parse_disposition(header):
    fields = {}
    for item in header.split(";")[1:]:
        key, _, value = item.strip().partition("=")
        fields[key.lower()] = value.strip().strip('"')
    return fields


def boundary_of(content_type):
    _, _, params = content_type.partition(";")
    for item in params.split(";"):
        key, _, value = item.strip().partition("=")
        if key.lower() == "boundary" and value.strip('"'):
            return value.strip('"').encode("latin-1")
    return None


class BodyStopped(Exception):
    """The body hook stopped reading (a stalled device)."""


def part_headers(head):
    headers = {}
    for line in head.decode("latin-1").split("\r\n"):
        key, sep, value = line.partition(":")
        if sep:
            headers[key.strip().lower()] = value.strip()
    return parse_disposition(headers.get("content-disposition", ""))


def read_multipart(read, length, boundary, new_sink, progress):
    """Streams a body as `stream_multipart` does; a file part whose body did
    not arrive whole is discarded by its sink (`discard`, when it has one)."""
    sinks = []

    def tracked(name, filename):
        sink = new_sink(name, filename)
        sinks.append(sink)
        return sink

    parts = None
    try:
        parts = stream_multipart(read, length, boundary, tracked, progress)
        return parts
    finally:
        if parts is None:
            for sink in sinks:
                if hasattr(sink, "discard"):
                    sink.close()
                    sink.discard()


def stream_multipart(read, length, boundary, new_sink, progress):
    """Streams a multipart/form-data body of `length` bytes. `read(n)`
    returns up to n bytes; `new_sink(name, filename)` gives a file part's
    sink; `progress(received)` returns False to stop. Returns the parts, or
    None when the body is not well formed."""
    delim = b"\r\n--" + boundary
    keep = len(delim) + 4
    buf = bytearray(b"\r\n")  # the first delimiter has no line break before it
    received = 0
    parts = []
    state = "delim"
    name = filename = sink = None
    memory = None

    def more():
        nonlocal received
        if received >= length:
            return False
        chunk = read(min(CHUNK, length - received))
        if not chunk:
            return False
        received += len(chunk)
        buf.extend(chunk)
        if not progress(received):
            raise BodyStopped()
        return True

    while True:
        if state == "delim":
            i = buf.find(delim)
            if i < 0 or len(buf) < i + len(delim) + 2:
                if len(buf) > keep + MAX_PART_HEAD:
                    return None
                if not more():
                    return None
                continue
            after = i + len(delim)
            if buf[after:after + 2] == b"--":
                while more():  # the epilogue
                    del buf[:]
                return parts
            head_end = buf.find(b"\r\n\r\n", after)
            if head_end < 0:
                if len(buf) - after > MAX_PART_HEAD:
                    return None
                if not more():
                    return None
                continue
            disp = part_headers(bytes(buf[after + 2:head_end]))
            name, filename = disp.get("name", ""), disp.get("filename")
            sink = new_sink(name, filename) if filename is not None else None
            memory = bytearray() if sink is None else None
            del buf[:head_end + 4]
            state = "data"
        else:
            i = buf.find(delim)
            n = i if i >= 0 else max(0, len(buf) - keep)
            if n:
                with memoryview(buf) as view, view[:n] as data:
                    if sink is not None:
                        sink.write(data)
                    else:
                        memory.extend(data)
                del buf[:n]
                if memory is not None and len(memory) > MAX_PART_HEAD * 8:
                    return None
            if i >= 0:
                if sink is not None:
                    sink.close()
                parts.append(Part(name, filename, bytes(memory) if memory is not None else b"", sink))
                state = "delim"
                continue
            if not more():
                if sink is not None:
                    sink.close()
                return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the record file is the log
        pass

    def handle_one_request(self):
        if self.server.web.device.rebooting():
            self.close_connection = True
            return
        super().handle_one_request()

    def do_GET(self):
        self.dispatch([])

    def do_POST(self):
        web = self.server.web
        try:
            length = int(self.headers.get("Content-Length", "0") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.answer(413, b"body too large\n")
            return
        path = self.path.partition("?")[0]
        ctype = self.headers.get("Content-Type", "")
        boundary = boundary_of(ctype) if ctype.lower().startswith("multipart/form-data") else None
        if boundary is None:
            self.rfile.read(length)  # an ordinary body: nothing reads it
            self.dispatch([])
            return

        def new_sink(name, filename):
            return FILE_SINK(web, name, filename) if FILE_SINK else MemorySink()

        me = threading.current_thread()  # for the body hook
        me.request_socket = self.connection
        me.request_started = time.monotonic()

        def progress(received):
            return BODY_HOOK(web, path, received, length) if BODY_HOOK else True

        raw = []

        def read(n):
            # A slow device takes a little at a time from the socket itself,
            # so that the client sees its data move as it does on a slow
            # link (the buffered reader would take 8 KiB at once). Once the
            # reader's buffer is drained it is never read from again.
            limit = READ_SIZE(web, path) if READ_SIZE else None
            if raw:
                return self.connection.recv(min(n, limit) if limit else n)
            if limit:
                raw.append(True)
            return self.rfile.read1(n)

        try:
            parts = read_multipart(read, length, boundary, new_sink, progress)
        except (BodyStopped, OSError):
            self.close_connection = True
            return
        if parts is None:
            self.close_connection = True
            self.answer(400, b"malformed form\n")
            return
        self.dispatch(parts)

    def fault(self, web, request):
        """"hang", "empty" or None: what the control file wants for this request."""
        web.device.reload_control()
        name = request.path.rpartition("/")[2]
        names = {"*", name, request.field("FORM_ID", "")} - {""}
        if request.path.startswith("/ioctl/"):
            names.update(name + ":" + p.name for p in request.parts if p.filename is None)
        for fault in ("hang", "empty"):
            if any(n in names for n in web.device.opts.get("web_" + fault) or []):
                return fault
        return None

    def hold(self):
        """Keeps the connection without answering until the client closes it."""
        self.close_connection = True
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def dispatch(self, parts):
        web = self.server.web
        path, _, query = self.path.partition("?")
        request = Request(self.command, path, query, parts)
        fault = self.fault(web, request)
        if fault is not None:
            web.device.record({"event": "http", "method": self.command, "path": path, "query": query,
                               "status": None, "fault": fault,
                               "fields": [[p.name, p.filename, p.size] for p in parts]})
            if fault == "hang":
                self.hold()
            else:
                self.close_connection = True
            return
        status, answer = 404, b"not found\n"
        if path.startswith("/cgi-bin/") and path[len("/cgi-bin/"):] in CGI:
            status, answer = CGI[path[len("/cgi-bin/"):]](web, request)
        elif path.startswith("/ioctl/") and path[len("/ioctl/"):] in IOCTLS:
            pairs = [(p.name, p.data.decode("latin-1")) for p in parts if p.filename is None]
            status, answer = IOCTLS[path[len("/ioctl/"):]](web, pairs)
        web.device.record({"event": "http", "method": self.command, "path": path,
                           "query": query, "status": status,
                           "fields": [[p.name, p.filename, p.size] for p in parts]})
        if answer is None:  # the script wants the connection dropped
            self.close_connection = True
            return
        if isinstance(answer, Truncated):
            self.close_connection = True
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(answer) * 2 + 16))
            self.end_headers()
            self.wfile.write(bytes(answer))
            return
        self.answer(status, answer)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class WebInterface:
    """The device's web interface; `state` is free for the scripts."""

    def __init__(self, device, address, port):
        self.device = device
        self.state = {}
        self.lock = threading.Lock()
        self.server = Server((address, port), Handler)
        self.server.web = self

    def start(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

