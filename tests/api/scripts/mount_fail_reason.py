"""A mount point that cannot be mounted is still added with success, and
GetMountPoints, the push stream and the mount webhook give one reason for
it. BAD_POINT is a regular file, so no mount can be made there."""

import json
import threading
import time
import os

import grpc

from mount_webhook import watch_mounts
from tavrin_api import Client, empty, expect, pb

client = Client()
bad_point = os.environ["BAD_POINT"]
received = watch_mounts(client)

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
