"""The protected mount point (PROTECTED_POINT, given to the service as
PROTECTED_MOUNTPOINT) cannot be removed, unmounted or changed through the
API; adding and mounting it are not checked, and an update is judged by the
point it changes, not by the point it changes to. Both points are regular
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

# Only the point an update changes is compared: another point may be
# changed into the protected one's place.
added = client.status("AddMountPoint", pb.MountOption(mount_point=other, source_dir="/"))
expect(saved_but_not_mounted(other, added), f"add other: {added}")
changed = client.status("UpdateMountPoint", pb.UpdateMountPointRequest(
    mount_point=other, new_mount_option=pb.MountOption(mount_point=protected, source_dir="/y")))
expect(changed == ("OK", ""), f"changing another point to the protected one: {changed}")
expect(listed()[protected].source_dir == "/y", f"after the change: {listed()}")
print("ok")
