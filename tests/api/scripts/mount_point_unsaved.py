"""AddMountPoint while config.toml cannot be saved (a folder stands in its
place): the drive is mounted and stays so, and the call's error says that it
will not come back after a restart. MOUNT_DIR is an empty folder for the
mount."""

import os
import shutil

from tavrin_api import expect, is_mount, pb

import tavrin_api as api

client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]


config = os.path.join(api.HOME, "config.toml")
saved_config = config + ".kept"
shutil.move(config, saved_config)
os.mkdir(config)
try:
    code, text = client.status("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="t"))
finally:
    os.rmdir(config)
    shutil.move(saved_config, config)
expect(code != "OK", f"AddMountPoint without a saved list answered {code} {text}")
expect(f"mount point {mount_dir} is mounted, but it will not come back after a restart" in text,
       f"the error does not say so: {code} {text}")
points = {p.mount_point: p for p in client.call("GetMountPoints", api.empty()).mount_points}
expect(mount_dir in points and points[mount_dir].is_mounted, f"listed {points}")
expect(is_mount(mount_dir), "the drive was not kept mounted")
expect(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount failed")
print("ok")
