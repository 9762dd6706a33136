"""The start-up gate while start-up keeps failing: the listing methods are
refused with the start-up error, the others are answered."""

import os

from tavrin_api import Client, empty, expect, web_call, pb
from google.protobuf import empty_pb2

PREFIX, SUFFIX = "system initializing error ", ", please try again later"

if os.environ["STATE"] == "ready":
    code, message = Client().status("GetMountPoints", empty())
    expect(code not in ("UNAVAILABLE", "UNAUTHENTICATED"), f"GetMountPoints after start-up: {code} {message}")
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

code, message = Client(None).status("GetSystemInfo", empty())
expect(not message.startswith(PREFIX) and code != "UNAUTHENTICATED", f"GetSystemInfo: {code} {message}")
code, message = Client().status("GetRunningInfo", empty())
expect(not message.startswith(PREFIX) and code != "UNAUTHENTICATED", f"GetRunningInfo: {code} {message}")
print("ok")
