#!/usr/bin/python3
"""A local archive mirror for the URL tests: serves the files under ROOT on
127.0.0.1 (a free port, printed as the first line of standard output), with
Range requests, and with faults chosen by the first segments of the path:

  /cut/N/PATH       the first answer for PATH breaks after N body bytes
  /norange/N/PATH   the same, and Range requests get the whole file (200)
  /badrange/N/PATH  the same, and Range answers start one byte late
  /changed/N/PATH   the same, and every answer has a new Last-Modified, as
                    if the file changed (If-Range then gets the whole file)
  /stall/N/PATH     N body bytes, then nothing until the server stops
  /excess/PATH      a Content-Length 100 bytes short of the body sent
  /endless/PATH     the file, then zeros for ever, without Content-Length
  /loop/PATH        redirects to itself
  /tofile/PATH      redirects to file:///etc/passwd
  /redirect/PATH    redirects to /PATH
  /status/CODE/PATH answers CODE
  /bare/CODE/PATH   answers CODE without a reason phrase, as HTTP/2 does

Every request line is appended to the file given with --log.
"""
import argparse
import email.utils
import http.server
import os
import ssl
import sys
import threading
import time

cuts_done = set()
cuts_lock = threading.Lock()
changes = [0]
stopping = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write("%s %s\n" % (self.path, self.headers.get("Range", "-")))
        parts = self.path.lstrip("/").split("/")
        fault, arg = None, None
        if parts[0] in ("cut", "norange", "badrange", "changed", "stall", "status", "bare"):
            fault, arg, parts = parts[0], int(parts[1]), parts[2:]
        elif parts[0] in ("excess", "endless", "loop", "tofile", "redirect"):
            fault, parts = parts[0], parts[1:]
        rel = "/".join(parts)
        if fault == "loop":
            return self.redirect(self.path)
        if fault == "tofile":
            return self.redirect("file:///etc/passwd")
        if fault == "redirect":
            return self.redirect("/" + rel)
        if fault == "status":
            return self.plain(arg, b"no\n")
        if fault == "bare":
            self.wfile.write(b"HTTP/1.1 %d\r\nContent-Length: 0\r\n\r\n" % arg)
            return
        path = os.path.join(self.server.root, rel)
        if ".." in parts or not os.path.isfile(path):
            return self.plain(404, b"not here\n")
        with open(path, "rb") as f:
            data = f.read()
        stamp = os.path.getmtime(path)
        if fault == "changed":
            with cuts_lock:
                changes[0] += 1
                stamp += changes[0]
        modified = email.utils.formatdate(stamp, usegmt=True)
        start = 0
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if (rng and rng.startswith("bytes=") and fault != "norange"
                and (if_range is None or if_range == modified)):
            start = int(rng[6:].split("-")[0])
        body = data[start:]
        cut = None
        if fault in ("cut", "norange", "badrange", "changed"):
            with cuts_lock:
                if self.path not in cuts_done:
                    cuts_done.add(self.path)
                    cut = arg
        if fault == "stall":
            cut = arg
        if start:
            shown = start + 1 if fault == "badrange" else start
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        if fault == "endless":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            zeros = bytes(65536)
            try:
                while not stopping.is_set():
                    self.wfile.write(zeros)
            except OSError:
                pass
            return
        self.send_header("Last-Modified", modified)
        length = len(body) - 100 if fault == "excess" else len(body)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            if fault == "stall":
                stopping.wait()
            self.close_connection = True
            return
        self.wfile.write(body)

    def redirect(self, where):
        self.send_response(302)
        self.send_header("Location", where)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def plain(self, code, text):
        self.send_response(code)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up on purpose


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--log")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.root, srv.log = a.root, a.log
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    # Ends when the test closes standard input (or dies).
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()
    stopping.set()
    srv.shutdown()


if __name__ == "__main__":
    main()
