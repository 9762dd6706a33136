"""Two PushMessage streams, one of whose client stops reading (a small
HTTP/2 window and no reads): the mount events of many Unmount calls (of a
mount point that is not mounted, which still announces each) all reach the
reading client, no call waits for the stalled one, and the stalled stream,
when its client reads again, ends with status 8 after the events it still
had. MOUNT_DIR is an empty folder for the mount point."""

import os
import sys
import threading
import time

import grpc

from tavrin_api import pb

import tavrin_api as api

EVENTS = 1500


def check(condition, message):
    if not condition:
        sys.exit(message)


client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]
request = pb.MountPointRequest(mount_point=mount_dir)
check(client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/")).success, "add")
check(client.call("Unmount", request).success, "first unmount")

small_window = grpc.insecure_channel(f"127.0.0.1:{api.PORT}", options=[
    ("grpc.http2.bdp_probe", 0), ("grpc.http2.lookahead_bytes", 1024),
    ("grpc.max_receive_message_length", 1 << 20)])
stalled = api.Stub(small_window).PushMessage(
    api.empty(), metadata=client.metadata, timeout=120)

received = []
reading = client.stub.PushMessage(api.empty(), metadata=client.metadata, timeout=120)


def collect():
    try:
        for item in reading:
            if item.message_type == pb.MountPointChanged:
                received.append(item.mount_point_change.action)
    except grpc.RpcError:
        pass


reader = threading.Thread(target=collect, daemon=True)
reader.start()
time.sleep(0.5)

for _ in range(EVENTS):
    check(client.call("Unmount", request, timeout=10).success, "Unmount failed")
for _ in range(300):
    if len(received) >= EVENTS:
        break
    time.sleep(0.1)
check(received == [pb.MountPointChange.Unmount] * EVENTS,
      f"the reading client got {len(received)} of {EVENTS} unmount items")

stalled_items = 0
try:
    for item in stalled:
        stalled_items += 1
    sys.exit(f"the stalled stream ended without a status after {stalled_items} items")
except grpc.RpcError as error:
    check(error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED and "lost" in (error.details() or ""),
          f"the stalled stream ended with {error.code()} {error.details()!r} after {stalled_items} items")
check(0 < stalled_items < EVENTS, f"the stalled stream had {stalled_items} items")
reading.cancel()
print("stalled stream ended after", stalled_items, "items")
