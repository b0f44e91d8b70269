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
"""
import http.server
import socketserver
import threading
import urllib.parse

CGI = {}
IOCTLS = {}


class Part:
    """One part of a multipart form: its name, file name (None for a plain
    field) and contents."""

    def __init__(self, name, filename, data):
        self.name = name
        self.filename = filename
        self.data = data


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


def parse_multipart(body, content_type):
    """The parts of a multipart/form-data body; [] when it is not one."""
    _, _, params = content_type.partition(";")
    boundary = None
    for item in params.split(";"):
        key, _, value = item.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return []
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("latin-1").split("\r\n"):
            key, sep, value = line.partition(":")
            if sep:
                headers[key.strip().lower()] = value.strip()
        disp = parse_disposition(headers.get("content-disposition", ""))
        parts.append(Part(disp.get("name", ""), disp.get("filename"), data))
    return parts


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
        self.dispatch(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.dispatch(body)

    def dispatch(self, body):
        web = self.server.web
        path, _, query = self.path.partition("?")
        parts = []
        ctype = self.headers.get("Content-Type", "")
        if body and ctype.lower().startswith("multipart/form-data"):
            parts = parse_multipart(body, ctype)
        request = Request(self.command, path, query, parts)
        status, answer = 404, b"not found\n"
        if path.startswith("/cgi-bin/") and path[len("/cgi-bin/"):] in CGI:
            status, answer = CGI[path[len("/cgi-bin/"):]](web, request)
        elif path.startswith("/ioctl/") and path[len("/ioctl/"):] in IOCTLS:
            pairs = [(p.name, p.data.decode("latin-1")) for p in parts if p.filename is None]
            status, answer = IOCTLS[path[len("/ioctl/"):]](web, pairs)
        web.device.record({"event": "http", "method": self.command, "path": path,
                           "query": query, "status": status,
                           "fields": [[p.name, p.filename, len(p.data)] for p in parts]})
        if answer is None:  # the script wants the connection dropped
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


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

