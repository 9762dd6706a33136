"""A mount point that cannot be mounted is still added with success, and
GetMountPoints, the push stream and the mount webhook give one reason for
it. BAD_POINT is a regular file, so no mount can be made there."""

import http.server
import json
import threading
import time
import os
import urllib.parse

import grpc

import tavrin_pb2 as pb

from tavrin_api import Client, empty, expect

client = Client()
bad_point = os.environ["BAD_POINT"]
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

pushed = []
stream = client.stub.PushMessage(empty(), metadata=client.metadata, timeout=60)


def collect():
    try:
        for item in stream:
            if item.message_type == pb.MountPointChanged:
                pushed.append(item.mount_point_change)
    except grpc.RpcError:
        pass


threading.Thread(target=collect, daemon=True).start()
time.sleep(0.5)

added = client.call("AddMountPoint", pb.MountOption(mount_point=bad_point, source_dir="/", name="bad"))
expect(added.success and not added.error_message, f"AddMountPoint of an unmountable point answered {added}")
points = {p.mount_point: p for p in client.call("GetMountPoints", empty()).mount_points}
listed = points.get(bad_point)
expect(listed is not None and not listed.is_mounted, f"listed: {points}")
expect(listed.name == "bad", f"the name stays in field 10: {listed}")
expect(listed.fail_reason != "", f"no reason is given: {listed}")

deadline = time.monotonic() + 30
while time.monotonic() < deadline and not (pushed and received):
    time.sleep(0.05)
expect(pushed, "no push event")
change = pushed[0]
expect((change.action, change.mount_point, change.status, change.reason) ==
       (pb.MountPointChange.Mount, bad_point, False, listed.fail_reason), f"push event: {change}")
expect(received, "no webhook request")
body = json.loads(received[0][1])
expect(body["data"] == [{"action": "mount", "mount_point": bad_point, "status": "failed",
                         "reason": listed.fail_reason}], f"webhook: {body}")
stream.cancel()
print("ok")
