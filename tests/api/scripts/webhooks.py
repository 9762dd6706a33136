"""Webhook files over the API, and the requests that file changes make: a
local HTTP sink receives them with the configured URL, headers and body,
in batches of at most ten changes."""

import http.server
import json
import os
import threading
import time
import urllib.parse

import grpc
from google.protobuf import wrappers_pb2

from tavrin_api import HOME, Client, empty, expect, pb

client = Client()
received = []


class Sink(http.server.BaseHTTPRequestHandler):
    def record(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        received.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body))
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    do_GET = record
    do_POST = record

    def log_message(self, *args):
        pass


sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
threading.Thread(target=sink.serve_forever, daemon=True).start()
BASE = f"http://127.0.0.1:{sink.server_address[1]}"


def status(method, request):
    try:
        client.call(method, request)
        return "OK"
    except grpc.RpcError as error:
        return f"{error.code().name} {error.details()}"


def listed():
    return {item.file_name: (item.content, item.is_loaded)
            for item in client.call("GetWebhookConfigs", empty()).webhook_configs}


template = client.call("GetWebhookConfigTemplate", empty()).value
expect(len(template.encode()) == 3807 and template.startswith("# global variables\n"), "template")
expect(listed() == {}, f"no webhook files yet: {listed()}")

alerts = f"""[global_params]
enabled = true
base_url = "{BASE}"
[global_params.default_headers]
content-type = "application/json"
x-origin = "{{base_url}}"
[file_system_watcher]
enabled = true
url = "{{base_url}}/file_notify?event={{event_name}}&category={{event_category}}&left={{unknown}}"
body = '''
{{"event_name": "", "event_category": "x", "send_time": 0, "note": "{{device_name}}",
  "data": [{{"action": "", "is_dir": "", "source_file": "", "destination_file": ""}}]}}
'''
[file_system_watcher.headers]
x-watcher = "file"
"""
plain = f"""[global_params]
enabled = true
base_url = "{BASE}"
[file_system_watcher]
enabled = true
method = "GET"
url = "{{base_url}}/get?name={{event_name}}"
body = "ignored"
"""
expect(status("AddWebhookConfig", pb.WebhookRequest(file_name="alerts", content=alerts)) == "OK", \
       status("AddWebhookConfig", pb.WebhookRequest(file_name="alerts", content=alerts)))
expect(status("AddWebhookConfig", pb.WebhookRequest(file_name="plain.toml", content=plain)) == "OK", "add plain")
expect(os.path.isfile(os.path.join(HOME, "webhooks", "alerts.toml")), "alerts.toml written")
expect(os.path.isfile(os.path.join(HOME, "webhooks", "plain.toml")), "plain.toml written as named")

# A file that does not load is still written, and listed as not loaded.
code = status("AddWebhookConfig", pb.WebhookRequest(file_name="broken", content="[global_params]\n"))
expect(code != "OK", "a file without enabled loads")
expect(listed().get("broken") == ("[global_params]\n", False), f"broken: {listed().get('broken')}")
expect(listed()["alerts"] == (alerts, True), "alerts listed as loaded")

# Names that would leave the folder are refused and write nothing.
with open(os.path.join(HOME, "config.toml"), "rb") as f:
    config_before = f.read()
for name in ["../config", "sub/x", "..", ""]:
    code = status("AddWebhookConfig", pb.WebhookRequest(file_name=name, content=plain))
    expect(code != "OK", f"name {name!r} accepted")
    code = status("RemoveWebhookConfig", wrappers_pb2.StringValue(value=name))
    expect(code != "OK", f"removing {name!r} accepted")
with open(os.path.join(HOME, "config.toml"), "rb") as f:
    expect(f.read() == config_before, "config.toml changed")

# Change with bad text unloads and keeps the old text; remove needs a file.
code = status("ChangeWebhookConfig", pb.WebhookRequest(file_name="broken", content="not toml ["))
expect(code != "OK", "bad text accepted")
expect(listed()["broken"] == ("[global_params]\n", False), "bad change rewrote the file")
expect(status("RemoveWebhookConfig", wrappers_pb2.StringValue(value="missing")) != "OK", "removing nothing")
expect(status("RemoveWebhookConfig", wrappers_pb2.StringValue(value="broken")) == "OK", "remove broken")
expect("broken" not in listed(), "broken still listed")

# Twelve new folders: one full batch at once, the rest after a quiet spell.
names = [f"/local/hook{i:02d}" for i in range(12)]
for path in names:
    client.call("CreateFolder", pb.CreateFolderRequest(parent_path="/local", folder_name=path.rsplit("/", 1)[1]))
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    posts = [r for r in received if r[0] == "POST"]
    seen = {item["source_file"] for r in posts for item in json.loads(r[3])["data"]}
    if all(path in seen for path in names) and len([r for r in received if r[0] == "GET"]) >= 2:
        break
    time.sleep(0.1)

posts = [r for r in received if r[0] == "POST"]
gets = [r for r in received if r[0] == "GET"]
expect(posts, "no POST arrived")
method, path, headers, body = posts[0]
expect(urllib.parse.unquote(path) == "/file_notify?event=notify&category=file&left={unknown}", f"url: {path}")
expect(headers.get("content-type") == "application/json" and headers.get("x-origin") == BASE and
       headers.get("x-watcher") == "file", f"headers: {headers}")
text = body.decode()
sent = json.loads(text)
expect(text == json.dumps(sent, separators=(",", ":"), sort_keys=True), f"not compact sorted JSON: {text}")
expect(sent["event_name"] == "notify" and sent["event_category"] == "file", f"variables: {sent}")
expect(isinstance(sent["send_time"], str) and sent["send_time"].isdigit(), f"send_time: {sent}")
expect(sent["note"] == "{device_name}", "a member that is no variable keeps its text")
expect(len(sent["data"]) == 10, f"a full batch holds ten changes: {len(sent['data'])}")
for post in posts:
    for item in json.loads(post[3])["data"]:
        expect(set(item) == {"action", "is_dir", "source_file", "destination_file"}, f"item: {item}")
        if item["source_file"] in names:
            expect(item["action"] == "create" and item["is_dir"] == "true" and item["destination_file"] == "",
                   f"item: {item}")
seen = {item["source_file"] for r in posts for item in json.loads(r[3])["data"]}
expect(all(path in seen for path in names), f"changes missing: {sorted(set(names) - seen)}")
expect(gets and all(r[1] == "/get?name=notify" and r[3] == b"" for r in gets), f"GET requests: {gets}")
print("ok")
