"""The start-up gate while start-up keeps failing: the listing methods and
those that change the mount-point table (filled once start-up gets through)
are refused with the start-up error, the others are answered; file streams
and /dav, which would show a tree without its accounts, answer 503 with
Retry-After."""

import os

from tavrin_api import PORT, Client, empty, expect, http_request, web_call, pb
from google.protobuf import empty_pb2

PREFIX, SUFFIX = "system initializing error ", ", please try again later"

# A file of an account that is not back yet, and the share's root.
TREE_REQUESTS = (("GET", f"/static/http/127.0.0.1:{PORT}/true/music/song.mp3"), ("PROPFIND", "/dav/"))

if os.environ["STATE"] == "ready":
    code, message = Client().status("GetMountPoints", empty())
    expect(code not in ("UNAVAILABLE", "UNAUTHENTICATED"), f"GetMountPoints after start-up: {code} {message}")
    code, message = Client().status("Unmount", pb.MountPointRequest(mount_point="T:"))
    expect(code != "UNAVAILABLE", f"Unmount after start-up: {code} {message}")
    for method, path in TREE_REQUESTS:
        status, headers, _ = http_request(method, path, {"Depth": "0"})
        expect(status != 503 and "retry-after" not in headers, f"{method} {path} after start-up: {status}")
    print("ok")
    raise SystemExit(0)

for method, request, streaming in (("GetMountPoints", empty(), False),
                                   ("GetSubFiles", pb.ListSubFileRequest(path="/"), True)):
    for token in (None, "wrong"):
        code, message = Client(token).status(method, request, streaming=streaming)
        expect(code == "UNAVAILABLE" and message.startswith(PREFIX) and message.endswith(SUFFIX)
               and len(message) > len(PREFIX + SUFFIX), f"{method}: {code} {message}")
    web = web_call(method, request, empty_pb2.Empty, token=None)
    expect(web.status == 14 and web.message.startswith(PREFIX), f"{method} over gRPC-web: {web.status} {web.message}")

code, message = Client().status("Unmount", pb.MountPointRequest(mount_point="T:"))
expect(code == "UNAVAILABLE" and message.startswith(PREFIX), f"Unmount: {code} {message}")
for method, path in TREE_REQUESTS:
    status, headers, _ = http_request(method, path, {"Depth": "0"})
    expect(status == 503 and headers.get("retry-after") == "1", f"{method} {path}: {status} {headers}")

code, message = Client(None).status("GetSystemInfo", empty())
expect(not message.startswith(PREFIX) and code != "UNAUTHENTICATED", f"GetSystemInfo: {code} {message}")
code, message = Client().status("GetRunningInfo", empty())
expect(not message.startswith(PREFIX) and code != "UNAUTHENTICATED", f"GetRunningInfo: {code} {message}")
print("ok")
