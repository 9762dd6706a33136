"""ShutdownService with a mount-point watcher configured and nothing
mounted: the unmount step announces an empty list, which makes no webhook
request. Keeps its sink open until the process has had time to end."""

import http.server
import threading
import time

import tavrin_pb2 as pb

from tavrin_api import Client, empty, expect

client = Client()
received = []


class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length") or 0))
        received.append((self.path, body))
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
client.call("ShutdownService", empty())
# The shutdown waits about a second for the webhook queue before it ends.
time.sleep(4)
expect(received == [], f"webhook requests without a mount: {received}")
print("no requests")
