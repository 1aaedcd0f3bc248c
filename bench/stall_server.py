#!/usr/bin/env python3
"""A resources server whose download stalls, for the benchmarks' CPU-while-stalled figure.

Usage: stall_server.py WORK PORT_FILE

Listens on 127.0.0.1 (a free port, written to PORT_FILE). Any /api/resources/... request is
answered with one release, SKU BENCH-STALL, whose "permalink" is /stall.bin on this server; that
file is announced as 8 MiB, but only its first 1 MiB is sent, then nothing for 20 s. The moment
the silence starts is appended to WORK/stalled (seconds since the epoch).
"""

import http.server
import json
import os
import sys
import time

STALL_SECONDS = 20
TOTAL = 8 << 20
SENT = 1 << 20


def main(work, port_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            host = self.headers.get("Host")
            if self.path.startswith("/api/resources/"):
                body = json.dumps({"resources": [{
                    "product_sku": "BENCH-STALL", "name": "BENCH-STALL", "version": "2.0.0.0",
                    "permalink": "http://%s/stall.bin" % host, "size": TOTAL,
                    "checksum": "0" * 32, "resources_site_link": "http://%s/" % host}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(TOTAL))
            self.end_headers()
            self.wfile.write(b"\0" * SENT)
            self.wfile.flush()
            with open(os.path.join(work, "stalled"), "a") as f:
                f.write("%.6f\n" % time.time())
            time.sleep(STALL_SECONDS)
            self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
