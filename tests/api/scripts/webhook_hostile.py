"""Webhook files built to break the service or to leak their headers: a
text nested 100,000 levels deep over the API and on disk, a body template
nested as deep, a receiver that redirects to another port, and a template
of arrays twelve deep, which repeat per file change at every level. The
service stays up, answers the deep text as a TOML error, sends the deep and
the repeating templates as text, and gives the file's headers only to the
origin of its own URL."""

import http.server
import os
import threading
import time

import grpc
from google.protobuf import wrappers_pb2

from tavrin_api import HOME, Client, empty, expect, pb

client = Client()
landed = []
first_hops = []


class Elsewhere(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        landed.append((self.path, {k.lower(): v for k, v in self.headers.items()}, body))
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


elsewhere = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Elsewhere)
threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
ELSEWHERE = f"http://127.0.0.1:{elsewhere.server_address[1]}"


class Redirector(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        first_hops.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
        # The first hop stays on this origin, the second leaves it.
        target = "/second" if self.path.startswith("/first") else ELSEWHERE + "/landed"
        self.send_response(307)
        self.send_header("location", target)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


redirector = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirector)
threading.Thread(target=redirector.serve_forever, daemon=True).start()
BASE = f"http://127.0.0.1:{redirector.server_address[1]}"


def status(method, request):
    try:
        client.call(method, request)
        return "OK"
    except grpc.RpcError as error:
        return f"{error.code().value[0]} {error.details()}"


def listed():
    return {item.file_name: item.is_loaded
            for item in client.call("GetWebhookConfigs", empty()).webhook_configs}


# The deep file written before the start is skipped, not a crash.
expect(listed().get("deep-on-disk") is False, f"deep file on disk: {listed()}")

levels = 100_000
deep_toml = "x = " + "[" * levels + "]" * levels + "\n"
code = status("AddWebhookConfig", pb.WebhookRequest(file_name="deep", content=deep_toml))
# Answered as any other text that is no TOML.
broken = status("AddWebhookConfig", pb.WebhookRequest(file_name="broken", content="x = [\n"))
expect(broken.startswith("13 TOML parse error"), f"broken text: {broken[:300]}")
expect(code.startswith("13 TOML parse error at line 1"), f"deep text: {code[:300]}")
expect(status("RemoveWebhookConfig", wrappers_pb2.StringValue(value="broken")) == "OK", "remove broken")
expect(os.path.isfile(os.path.join(HOME, "webhooks", "deep.toml")), "the deep file stays written")
expect(listed().get("deep") is False, f"deep listed: {listed()}")
expect(status("RemoveWebhookConfig", wrappers_pb2.StringValue(value="deep")) == "OK", "remove deep")
expect(status("RemoveWebhookConfig", wrappers_pb2.StringValue(value="deep-on-disk")) == "OK", "remove deep-on-disk")

deep_body = "[" * levels + "]" * levels
redirected = f"""[global_params]
enabled = true
[global_params.default_headers]
x-default = "default-secret"
[file_system_watcher]
enabled = true
url = "{BASE}/first"
body = '''{deep_body}'''
[file_system_watcher.headers]
x-watcher = "watcher-secret"
authorization = "Bearer receiver-secret"
"""
code = status("AddWebhookConfig", pb.WebhookRequest(file_name="redirected", content=redirected))
expect(code == "OK", f"redirected: {code[:300]}")

client.call("CreateFolder", pb.CreateFolderRequest(parent_path="/local", folder_name="hook"))
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not landed:
    time.sleep(0.1)
expect(landed, f"nothing arrived past the redirects; first hops: {first_hops}")
own = [headers for path, headers in first_hops]
expect(len(own) >= 2 and all(h.get("x-watcher") == "watcher-secret" and h.get("x-default") == "default-secret"
                             for h in own), f"the file's own origin gets its headers: {own}")
path, headers, body = landed[0]
expect(path == "/landed", f"landed at {path}")
for name in ("x-watcher", "x-default", "authorization"):
    expect(name not in headers, f"{name} sent to another origin: {headers}")
expect(body == deep_body.encode(), f"the deep template is sent as text ({len(body)} bytes)")

# A batch of ten changes would fill twelve nested arrays with 10^12 copies.
expect(status("RemoveWebhookConfig", wrappers_pb2.StringValue(value="redirected")) == "OK", "remove redirected")
repeating_body = '{"device_name":"x","data":' + "[" * 12 + '{"action":1}' + "]" * 12 + "}"
repeating = f"""[global_params]
enabled = true
[file_system_watcher]
enabled = true
url = "{ELSEWHERE}/repeating"
body = '{repeating_body}'
"""
code = status("AddWebhookConfig", pb.WebhookRequest(file_name="repeating", content=repeating))
expect(code == "OK", f"repeating: {code[:300]}")
landed.clear()
for n in range(10):
    client.call("CreateFolder", pb.CreateFolderRequest(parent_path="/local", folder_name=f"batch {n}"))
# A batch of one change fills the arrays once; any larger one goes as text.
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not any(body == repeating_body.encode() for _, _, body in landed):
    time.sleep(0.1)
expect(any(body == repeating_body.encode() for _, _, body in landed),
       f"the repeating template is not sent as text: {[(p, len(b)) for p, _, b in landed]}")
expect(all(path == "/repeating" for path, _, _ in landed), f"landed at {[p for p, _, _ in landed]}")
expect(client.call("GetSystemInfo", empty()) is not None, "the service answers after it")
print("ok")
