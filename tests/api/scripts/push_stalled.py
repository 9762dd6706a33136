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
# Neither stream has a deadline: each lasts as long as the calls below take,
# which depends on the machine's speed and load; each ends by the server's
# status or by the cancel at the end.
stalled = api.Stub(small_window).PushMessage(api.empty(), metadata=client.metadata)

received = []
reading_end = []
reading = client.stub.PushMessage(api.empty(), metadata=client.metadata)


def collect():
    try:
        for item in reading:
            if item.message_type == pb.MountPointChanged:
                received.append(item.mount_point_change.action)
        reading_end.append("the stream ended without a status")
    except grpc.RpcError as error:
        reading_end.append(f"{error.code()} {error.details()!r}")


reader = threading.Thread(target=collect, daemon=True)
reader.start()
time.sleep(0.5)

for _ in range(EVENTS):
    check(client.call("Unmount", request).success, "Unmount failed")
# Every event is on its way once its call has returned: the reader either
# gets them all or its stream ends early (the bound only keeps a lost event
# from hanging the test).
api.wait_until(lambda: len(received) >= EVENTS or not reader.is_alive(),
               f"the reading client got {len(received)} of {EVENTS} unmount items", seconds=600)
check(received == [pb.MountPointChange.Unmount] * EVENTS,
      f"the reading client got {len(received)} of {EVENTS} unmount items; its stream: {reading_end or 'open'}")

stalled_end = []


def drain_stalled():
    items = 0
    try:
        for _ in stalled:
            items += 1
        stalled_end.append((items, None))
    except grpc.RpcError as error:
        stalled_end.append((items, error))


drainer = threading.Thread(target=drain_stalled, daemon=True)
drainer.start()
api.wait_until(lambda: stalled_end, "the stalled stream did not end once its client read again", seconds=600)
stalled_items, error = stalled_end[0]
check(error is not None, f"the stalled stream ended without a status after {stalled_items} items")
check(error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED and "lost" in (error.details() or ""),
      f"the stalled stream ended with {error.code()} {error.details()!r} after {stalled_items} items")
check(0 < stalled_items < EVENTS, f"the stalled stream had {stalled_items} items")
reading.cancel()
print("stalled stream ended after", stalled_items, "items")
