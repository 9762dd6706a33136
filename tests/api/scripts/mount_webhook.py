"""A webhook receiver on 127.0.0.1 and a webhook file whose mount-point
watcher posts every mount result to it, for the scripts that check mount
announcements."""

import http.server
import threading
import urllib.parse

from tavrin_api import pb


def watch_mounts(client):
    """Adds the "mounts" webhook file through `client` and returns the list
    that gathers (decoded path, body) of every request the service sends."""
    received = []

    class Sink(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("content-length") or 0))
            received.append((urllib.parse.unquote(self.path), body))
            self.send_response(200)
            self.send_header("content-length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    hook = f"""[global_params]
enabled = true
base_url = "http://127.0.0.1:{sink.server_address[1]}"
[mount_point_watcher]
enabled = true
url = "{{base_url}}/mount_notify?type={{event_name}}"
body = '{{"event_name":"","data":[{{"action":"","mount_point":"","status":"","reason":""}}]}}'
"""
    client.call("AddWebhookConfig", pb.WebhookRequest(file_name="mounts", content=hook))
    return received
