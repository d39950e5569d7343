#!/usr/bin/env python3
"""An Esplora server in front of another that can hold requests: the tests' slow chain source.

    held_esplora.py UPSTREAM_URL

Prints the port it listens on (127.0.0.1) as its first line, then forwards every request to
UPSTREAM_URL. Control requests: POST /__hold with a path fragment as the body (requests whose path
contains it wait until released), POST /__release (lets them go and holds nothing more),
GET /__held (how many wait now).
"""
import http.client
import http.server
import sys
import threading
import urllib.parse

upstream = urllib.parse.urlsplit(sys.argv[1])
lock = threading.Lock()
released = threading.Event()
state = {"fragment": None, "held": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def forward(self, method):
        data = self.body()
        if self.path == "/__hold":
            with lock:
                state["fragment"] = data.decode()
                released.clear()
            return self.answer(200, b"held")
        if self.path == "/__release":
            with lock:
                state["fragment"] = None
            released.set()
            return self.answer(200, b"released")
        if self.path == "/__held":
            with lock:
                return self.answer(200, str(state["held"]).encode())
        with lock:
            hold = state["fragment"] is not None and state["fragment"] in self.path
            if hold:
                state["held"] += 1
        if hold:
            released.wait()
            with lock:
                state["held"] -= 1
        connection = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
        base = upstream.path.rstrip("/")
        connection.request(method, base + self.path, body=data or None,
                           headers={"Content-Type": self.headers.get("Content-Type", "text/plain")})
        reply = connection.getresponse()
        self.answer(reply.status, reply.read(), reply.getheader("Content-Type", "text/plain"))
        connection.close()

    def do_GET(self):
        self.forward("GET")

    def do_POST(self):
        self.forward("POST")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
# A client that goes away mid-request (a node stopping) is no news.
server.handle_error = lambda request, client_address: None
print(server.server_address[1], flush=True)
server.serve_forever()
