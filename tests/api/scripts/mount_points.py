"""Mount points over the API against real FUSE mounts: add (mounted at
once), list, mount again (refused), unmount, remove, the refusals that
keep nothing, drive letters under "<data>/drives" and the local folder
listing. MOUNT_DIR is an empty folder for the mount."""

import os

from tavrin_api import expect, is_mount, pb

import tavrin_api as api

client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]


def listed():
    return {p.mount_point: p for p in client.call("GetMountPoints", api.empty()).mount_points}


def status(method, request):
    return client.status(method, request)


expect(listed() == {}, f"a fresh service lists {listed()}")

added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="t"))
expect(added.success and not added.error_message, f"AddMountPoint answered {added}")
points = listed()
expect(points[mount_dir].is_mounted and points[mount_dir].source_dir == "/", f"listed {points}")
expect(is_mount(mount_dir), "nothing is mounted at the folder")
with open(os.path.join(api.HOME, "config.toml"), encoding="utf-8") as config:
    expect(mount_dir in config.read(), "config.toml does not hold the new mount point")

request = pb.MountPointRequest(mount_point=mount_dir)
code, text = status("Mount", request)
expect(text == f"mount {mount_dir} error: already mounted", f"Mount again: {code} {text}")
code, text = status("RemoveMountPoint", request)
expect("please unmount first" in text, f"remove while mounted: {code} {text}")
code, text = status("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/"))
expect(code == "ALREADY_EXISTS" and text == f"add mount {mount_dir} failed, mountpoint already exists",
       f"second add: {code} {text}")

expect(client.call("Unmount", request).success, "Unmount failed")
expect(not is_mount(mount_dir), "the folder is still mounted after Unmount")
expect(not listed()[mount_dir].is_mounted, "listed as mounted after Unmount")
expect(client.call("Unmount", request).success, "Unmount of an unmounted entry failed")
expect(client.call("Mount", request).success and is_mount(mount_dir), "Mount did not mount")
expect(client.call("Unmount", request).success and not is_mount(mount_dir), "second Unmount")

moved = mount_dir + "-renamed"
update = pb.UpdateMountPointRequest(mount_point=mount_dir,
                                    new_mount_option=pb.MountOption(mount_point=moved, source_dir="/x"))
expect(client.call("UpdateMountPoint", update).success, "UpdateMountPoint failed")
expect(set(listed()) == {moved} and listed()[moved].source_dir == "/x", f"after update: {listed()}")
code, text = status("UpdateMountPoint", pb.UpdateMountPointRequest(mount_point=moved))
expect(code == "NOT_FOUND" and text == "new mountoption not foud", f"update without options: {code} {text}")
expect(client.call("RemoveMountPoint", pb.MountPointRequest(mount_point=moved)).success, "remove failed")
expect(listed() == {}, f"after remove: {listed()}")
code, _ = status("RemoveMountPoint", pb.MountPointRequest(mount_point=moved))
expect(code == "NOT_FOUND", f"remove of a missing entry: {code}")

# Two additions of one mount point at once: one mounts, the other is
# refused, and unmounting the one entry leaves nothing mounted.
import threading

answers = []
adders = [threading.Thread(target=lambda: answers.append(
    status("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/")))) for _ in range(2)]
for adder in adders:
    adder.start()
for adder in adders:
    adder.join()
expect(sorted(code for code, _ in answers) == ["ALREADY_EXISTS", "OK"], f"concurrent adds: {answers}")
expect(client.call("Unmount", request).success and not is_mount(mount_dir), "a second mount was left behind")
expect(client.call("RemoveMountPoint", request).success and listed() == {}, f"after concurrent adds: {listed()}")

# Mount points that may not be used are refused and never kept. The
# kernel sees a path only up to a NUL: behind one hides another folder.
for refused in ["/etc/tavrin", "/tmp", "/", "relative/folder", mount_dir + "\0x"]:
    code, text = status("AddMountPoint", pb.MountOption(mount_point=refused, source_dir="/"))
    expect(code == "INVALID_ARGUMENT", f"AddMountPoint {refused!r}: {code} {text}")
expect(listed() == {}, f"refused mount points were kept: {listed()}")

# A drive letter is a folder under the data folder; while mounted it is
# taken, and the drive listing shows it only when cloud drives are asked for.
letters = list(client.call("GetAvailableDriveLetters", api.empty()).values)
expect(letters == [chr(c) for c in range(ord("A"), ord("Z") + 1)], f"free letters {letters}")
expect(client.call("HasDriveLetters", api.empty()).value, "HasDriveLetters is false")
expect(client.call("AddMountPoint", pb.MountOption(mount_point="Q:", source_dir="/")).success, "add Q:")
drive_folder = os.path.join(api.HOME, "drives", "Q")
expect(is_mount(drive_folder), "Q: is not mounted in the data folder")
letters = list(client.call("GetAvailableDriveLetters", api.empty()).values)
expect("Q" not in letters and len(letters) == 25, f"free letters with Q mounted: {letters}")


def local(parent, **flags):
    items = client.stream("LocalGetSubFiles", pb.LocalGetSubFilesRequest(parent_folder=parent, **flags))
    return [path for item in items for path in item.values]


expect(local("/") == [], f"own drives listed without include_cloud_drive: {local('/')}")
expect(local("/", include_cloud_drive=True) == ["Q:/"], local("/", include_cloud_drive=True))
with_free = local("/", include_cloud_drive=True, include_available_drive=True)
expect(len(with_free) == 26 and with_free[16] == "Q:/" and with_free[0] == "A:", f"{with_free}")
client.call("Unmount", pb.MountPointRequest(mount_point="Q:"))
client.call("RemoveMountPoint", pb.MountPointRequest(mount_point="Q:"))

# A folder of the disk: names joined to the path asked for, in batches of 100.
tree = os.path.join(os.path.dirname(mount_dir), "listing")
os.makedirs(os.path.join(tree, "sub"))
for i in range(250):
    open(os.path.join(tree, f"f{i:03}"), "w").close()
os.symlink(os.path.join(tree, "sub"), os.path.join(tree, "link"))
items = client.stream("LocalGetSubFiles", pb.LocalGetSubFilesRequest(parent_folder=tree))
expect([len(item.values) for item in items] == [100, 100, 52], f"batches {[len(i.values) for i in items]}")
paths = local(tree)
expect(sorted(paths)[0] == tree + "/f000" and tree + "/link" in paths, f"{sorted(paths)[:3]}")
expect(local(tree, folder_only=True) == [tree + "/sub"], f"folders only: {local(tree, folder_only=True)}")
expect(local(tree + "/missing") == [], "a missing folder is not an empty stream")
expect("tmp" in [p.strip("/") for p in local("//")], f"the disk root: {local('//')[:5]}")
print("mount points ok")
