"""GetSubFiles calls of a large local folder (/local, its folder LOCAL_ROOT)
that the client gives up before the first reply (a short deadline, or a
cancel): none of them keeps a folder handle, and the folder still lists."""

import os
import time

import grpc

from tavrin_api import Client, expect, pb, wait_until

client = Client()
local = os.environ["LOCAL_ROOT"]
for i in range(20000):
    with open(os.path.join(local, f"f{i:05}.txt"), "wb"):
        pass


def folder_handles():
    table = client.call("GetOpenFileTable", pb.GetOpenFileTableRequest(include_dir=True))
    return sorted(table.open_files.values())


given_up = 0
for attempt in range(40):
    request = pb.ListSubFileRequest(path="/local", force_refresh=True)
    call = client.replies("GetSubFiles", request, timeout=0.05 if attempt % 2 else None)
    if attempt % 2 == 0:
        time.sleep(0.01)
        call.cancel()
    try:
        for _ in call:
            break
    except grpc.RpcError as error:
        given_up += error.code() in (grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED)
expect(given_up > 0, "no call was given up before its first reply")

wait_until(lambda: "/local" not in " ".join(folder_handles()), "the given-up listings' folder handles close",
           seconds=120, status=lambda: f"{len(folder_handles())} open, e.g. {folder_handles()[:1]}")
names = client.listed_names("/local", timeout=120)
expect(len(names) == 20000, f"the folder lists {len(names)} names")
print("ok")
