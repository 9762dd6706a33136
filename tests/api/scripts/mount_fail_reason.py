"""A mount point that cannot be mounted is still added (its record is kept
for the next start), but the call answers an error saying that it is not
mounted; GetMountPoints, the push stream and the mount webhook give one
reason for it, and so does a later Mount. BAD_POINT is a regular file, so no
mount can be made there."""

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

code, text = client.status("AddMountPoint", pb.MountOption(mount_point=bad_point, source_dir="/", name="bad"))
points = {p.mount_point: p for p in client.call("GetMountPoints", empty()).mount_points}
listed = points.get(bad_point)
expect(listed is not None and not listed.is_mounted, f"listed: {points}")
expect(listed.name == "bad", f"the name stays in field 10: {listed}")
expect(listed.fail_reason != "", f"no reason is given: {listed}")
expect(code != "OK" and text == f"mount point {bad_point} is saved but not mounted: {listed.fail_reason}",
       f"AddMountPoint of an unmountable point answered {code} {text}")
code, text = client.status("Mount", pb.MountPointRequest(mount_point=bad_point))
expect(code != "OK" and text.startswith(f"mount point {bad_point} is saved but not mounted: "),
       f"Mount of an unmountable point answered {code} {text}")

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
