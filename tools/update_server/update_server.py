#!/usr/bin/env python3
"""A small HTTPS update server for tests, benchmarks and the demo.

Serves the files below --root on 127.0.0.1 with a certificate issued by a
test certificate authority that it makes with openssl in --certs (ca.pem is
the file a client trusts). A leading path element picks a fault mode for one
request, so one server covers every case:

  /_chunked/...  no Content-Length: the body goes chunked
  /_drop/...     Content-Length of the whole file, half the body, then the
                 connection is cut
  /_slow/...     the body in small pieces with pauses (--slow-chunk bytes
                 every --slow-delay seconds)
  /_huge/...     a Content-Length of ten digits, then nothing
  /_trickle/...  the whole Content-Length, then one byte every half second
  a missing file 404 with an HTML body and its Content-Length

The fault modes play on packages only: server lists (and their signatures)
are served whole, since every update run reads the list before its packages.

The server also keeps an Ed25519 list signing key in --certs
(list-signing.key, and list-signing.pub.pem for the program's
--update-public-key); sign_list.py signs a list with it, and the signature
file is served like any other.

--wrong-port-file opens a second port whose certificate no test CA signed.
Each request is appended as one JSON line to --request-log when given.
"""

import argparse
import http.server
import json
import os
import posixpath
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

MODES = ("_chunked", "_drop", "_slow", "_huge", "_trickle")
BLOCK = 1 << 20


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(folder):
    """ca.pem/ca.key, server.pem/server.key signed by it for 127.0.0.1 and
    localhost, and wrong.pem/wrong.key: self-signed, trusted by nobody."""
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(os.path.join(folder, "wrong.pem")):
        return
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes"]
    names = "subjectAltName=IP:127.0.0.1,DNS:localhost"
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "30", "-subj", "/CN=VARNOZuvizuv test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write(names + "\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
            "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
            "-days", "30", "-extfile", "server.ext", cwd=folder)
    openssl("req", "-x509", *key, "-keyout", "wrong.key", "-out",
            "wrong.pem.tmp", "-days", "30", "-subj", "/CN=127.0.0.1",
            "-addext", names, cwd=folder)
    os.replace(os.path.join(folder, "wrong.pem.tmp"),
               os.path.join(folder, "wrong.pem"))


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "update_server"

    def log_message(self, format, *args):
        pass

    def record(self, mode, status):
        log = self.server.options.request_log
        if not log:
            return
        line = json.dumps({
            "path": self.path, "mode": mode, "status": status,
            "user_agent": self.headers.get("User-Agent"),
            "cache_control": self.headers.get("Cache-Control"),
        })
        with self.server.log_lock, open(log, "a") as f:
            f.write(line + "\n")

    def resolve(self):
        """The fault mode and the file a request names, below the root."""
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [p for p in path.split("/") if p and p != "."]
        mode = None
        if parts and parts[0] in MODES:
            mode = parts.pop(0)
        if ".." in parts:
            return mode, None
        return mode, os.path.join(self.server.options.root, *parts)

    def do_GET(self):
        self.close_connection = True
        mode, path = self.resolve()
        if not path or not os.path.isfile(path):
            body = b"<html><body><h1>404 Not Found</h1></body></html>\n"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.record(mode, 404)
            return
        size = os.path.getsize(path)
        self.record(mode, 200)
        if os.path.basename(path).startswith("DEVICE_DRIVER_FW_LIST"):
            mode = None
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        try:
            if mode == "_chunked":
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                with open(path, "rb") as f:
                    while block := f.read(BLOCK):
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
                self.wfile.write(b"0\r\n\r\n")
            elif mode == "_huge":
                self.send_header("Content-Length", "1234567890")
                self.end_headers()
            else:
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.send_body(path, size, mode)
            self.wfile.flush()
        except OSError:
            pass

    def send_body(self, path, size, mode):
        options = self.server.options
        limit = size // 2 if mode == "_drop" else size
        step = {"_slow": options.slow_chunk, "_trickle": 1}.get(mode, BLOCK)
        pause = {"_slow": options.slow_delay, "_trickle": 0.5}.get(mode)
        sent = 0
        with open(path, "rb") as f:
            while sent < limit:
                block = f.read(min(step, limit - sent))
                if not block:
                    break
                self.wfile.write(block)
                sent += len(block)
                if pause:
                    self.wfile.flush()
                    time.sleep(pause)
        if mode == "_drop":
            # Cut the connection under the client, without a TLS goodbye.
            self.wfile.flush()
            raw = socket.socket(fileno=os.dup(self.connection.fileno()))
            raw.shutdown(socket.SHUT_RDWR)
            raw.close()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that hang up are part of the tests.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def __init__(self, options, certificate, key):
        super().__init__(("127.0.0.1", 0), Handler)
        self.options = options
        self.log_lock = threading.Lock()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        # The handshake runs in the request's own thread, so a client that
        # stalls cannot hold up the others.
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)


def make_signing_key(folder):
    """list-signing.key and its public key list-signing.pub.pem."""
    if os.path.exists(os.path.join(folder, "list-signing.pub.pem")):
        return
    openssl("genpkey", "-algorithm", "ed25519", "-out", "list-signing.key",
            cwd=folder)
    openssl("pkey", "-in", "list-signing.key", "-pubout", "-out",
            "list-signing.pub.tmp", cwd=folder)
    os.replace(os.path.join(folder, "list-signing.pub.tmp"),
               os.path.join(folder, "list-signing.pub.pem"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--wrong-port-file")
    parser.add_argument("--request-log")
    parser.add_argument("--slow-chunk", type=int, default=4000)
    parser.add_argument("--slow-delay", type=float, default=0.05)
    options = parser.parse_args()
    options.root = os.path.abspath(options.root)

    make_certs(options.certs)
    make_signing_key(options.certs)
    certs = options.certs
    servers = [(Server(options, os.path.join(certs, "server.pem"),
                       os.path.join(certs, "server.key")), options.port_file)]
    if options.wrong_port_file:
        servers.append((Server(options, os.path.join(certs, "wrong.pem"),
                               os.path.join(certs, "wrong.key")),
                        options.wrong_port_file))
    for server, port_file in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    for server, port_file in servers:
        write_atomically(port_file, "%d\n" % server.server_address[1])
    try:
        servers[0][0].serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
