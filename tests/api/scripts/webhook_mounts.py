"""Mount results reach the mount-point watcher of a webhook file: a mount
through the API at once, and the unmount that shutting the service down
makes, before the process ends. MOUNT_DIR is an empty folder."""

import http.server
import json
import os
import threading
import time
import urllib.parse

import tavrin_pb2 as pb

from tavrin_api import Client, empty, expect

client = Client()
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
mount_dir = os.environ["MOUNT_DIR"]

hook = f"""[global_params]
enabled = true
base_url = "http://127.0.0.1:{sink.server_address[1]}"
[mount_point_watcher]
enabled = true
url = "{{base_url}}/mount_notify?type={{event_name}}"
body = '{{"event_name":"","data":[{{"action":"","mount_point":"","status":"","reason":""}}]}}'
"""
client.call("AddWebhookConfig", pb.WebhookRequest(file_name="mounts", content=hook))


def wait_for(kind):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for path, body in received:
            if path == f"/mount_notify?type={kind}":
                return json.loads(body)
        time.sleep(0.05)
    expect(False, f"no {kind} request; received {received}")


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="t"))
expect(added.success, f"AddMountPoint answered {added}")
mounted = wait_for("mount")
expect(mounted == {"event_name": "mount",
                   "data": [{"action": "mount", "mount_point": mount_dir, "status": "success", "reason": ""}]},
       f"mount request: {mounted}")

client.call("ShutdownService", empty())
unmounted = wait_for("unmount")
expect(unmounted["event_name"] == "unmount" and
       {"action": "unmount", "mount_point": mount_dir, "status": "success", "reason": ""} in unmounted["data"],
       f"unmount request: {unmounted}")
print("ok")
