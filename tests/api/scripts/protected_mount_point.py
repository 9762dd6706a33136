"""The protected mount point (PROTECTED_POINT, given to the service as
PROTECTED_MOUNTPOINT) cannot be removed, unmounted or changed through the
API, and no other point may be changed into it; adding and mounting it are
not checked. Both points are regular
files, so no mount is ever made: adding and mounting answer that the point
is saved but not mounted."""

import os

from tavrin_api import Client, empty, expect, pb

client = Client()
protected = os.environ["PROTECTED_POINT"]
other = os.environ["OTHER_POINT"]
refusal = ("PERMISSION_DENIED", "mountpoint is protected")


def listed():
    return {p.mount_point: p for p in client.call("GetMountPoints", empty()).mount_points}


def saved_but_not_mounted(point, answer):
    return answer[0] != "OK" and answer[1].startswith(f"mount point {point} is saved but not mounted: ")


added = client.status("AddMountPoint", pb.MountOption(mount_point=protected, source_dir="/"))
expect(saved_but_not_mounted(protected, added), f"adding the protected point: {added}")
mounted = client.status("Mount", pb.MountPointRequest(mount_point=protected))
expect(saved_but_not_mounted(protected, mounted), f"mounting the protected point: {mounted}")

for method, request in [
    ("RemoveMountPoint", pb.MountPointRequest(mount_point=protected)),
    ("Unmount", pb.MountPointRequest(mount_point=protected)),
    ("UpdateMountPoint", pb.UpdateMountPointRequest(
        mount_point=protected, new_mount_option=pb.MountOption(mount_point=other, source_dir="/x"))),
]:
    got = client.status(method, request)
    expect(got == refusal, f"{method} of the protected point: {got}")
expect(set(listed()) == {protected} and listed()[protected].source_dir == "/", f"after the refusals: {listed()}")

# Nor may another point be changed into the protected one's place: that
# would replace the entry the protection keeps.
added = client.status("AddMountPoint", pb.MountOption(mount_point=other, source_dir="/"))
expect(saved_but_not_mounted(other, added), f"add other: {added}")
changed = client.status("UpdateMountPoint", pb.UpdateMountPointRequest(
    mount_point=other, new_mount_option=pb.MountOption(mount_point=protected, source_dir="/y")))
expect(changed == refusal, f"changing another point to the protected one: {changed}")
expect(set(listed()) == {protected, other} and listed()[protected].source_dir == "/",
       f"after the refused change: {listed()}")
print("ok")
