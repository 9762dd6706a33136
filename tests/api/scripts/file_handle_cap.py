"""Open CreateFile handles are capped per token: past the cap CreateFile
answers RESOURCE_EXHAUSTED, file streams, listings and "/dav" still answer,
and a closed handle makes room again."""

import base64
import http.client
import os
import urllib.parse

import grpc

from tavrin_api import DEVICE_TOKEN, PORT, Client, expect, http_request, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
CAP = 512
with open(os.path.join(LOCAL, "kept.txt"), "wb") as handle:
    handle.write(b"kept")


def create(name):
    return client.call("CreateFile", pb.CreateFileRequest(parent_path="/local", file_name=name)).value


handles = [create(f"open-{i}.bin") for i in range(CAP)]
try:
    create("one-too-many.bin")
    expect(False, "CreateFile past the cap succeeded")
except grpc.RpcError as error:
    expect(error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED, f"past the cap: {error.code()} {error.details()}")

status, _, body = http_request("GET", f"/static/http/127.0.0.1:{PORT}/false/local/kept.txt")
expect(status == 200 and body == b"kept", f"/static gave {status} {body[:80]!r}")
names = client.listed_names("/local")
expect("kept.txt" in names, f"GetSubFiles gave {names[:5]}")
connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
auth = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()
connection.request("GET", "/dav/local/" + urllib.parse.quote("kept.txt"), headers={"Authorization": auth})
response = connection.getresponse()
expect(response.status == 200 and response.read() == b"kept", f"/dav gave {response.status}")
connection.close()

client.call("CloseFile", pb.CloseFileRequest(file_handle=handles.pop()))
handles.append(create("after-close.bin"))
for fh in handles:
    client.call("CloseFile", pb.CloseFileRequest(file_handle=fh))
print("ok")
