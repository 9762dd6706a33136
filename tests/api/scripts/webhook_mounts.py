"""Mount results reach the mount-point watcher of a webhook file: a mount
through the API at once, and the unmount that shutting the service down
makes, before the process ends. MOUNT_DIR is an empty folder."""

import json
import os
import time

from mount_webhook import watch_mounts
from tavrin_api import Client, empty, expect, pb

client = Client()
mount_dir = os.environ["MOUNT_DIR"]
received = watch_mounts(client)


def wait_for(kind):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for path, body in received:
            if path == f"/mount_notify?type={kind}":
                return json.loads(body)
        time.sleep(0.05)
    expect(False, f"no {kind} request; received {received}")


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="t"))
expect(added.success, f"AddMountPoint answered {added}")
mounted = wait_for("mount")
expect(mounted == {"event_name": "mount",
                   "data": [{"action": "mount", "mount_point": mount_dir, "status": "success", "reason": ""}]},
       f"mount request: {mounted}")

client.call("ShutdownService", empty())
unmounted = wait_for("unmount")
expect(unmounted["event_name"] == "unmount" and
       {"action": "unmount", "mount_point": mount_dir, "status": "success", "reason": ""} in unmounted["data"],
       f"unmount request: {unmounted}")
print("ok")
