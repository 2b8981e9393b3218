"""A static HTTPS file server on 127.0.0.1 for the updater's tests.

Usage: https_server.py ROOT CERT KEY LOG LIFETIME_SECONDS
Prints the chosen port on one line, appends one JSON line per GET to LOG and
ends when its standard input closes (the test went away) or after LIFETIME.
"""
import http.server
import json
import os
import ssl
import sys
import threading

root, cert, key, log, lifetime = sys.argv[1:6]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept")}) + "\n")
        super().do_GET()

    def log_message(self, *args):
        pass


def end_when_stdin_closes():
    sys.stdin.read()
    os._exit(0)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=end_when_stdin_closes, daemon=True).start()
threading.Timer(float(lifetime), os._exit, (0,)).start()
print(server.server_address[1], flush=True)
server.serve_forever()
