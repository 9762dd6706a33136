"""A local-folder account ("/local", folder LOCAL_ROOT holding run.sh, mode
0777 on disk) mounted at MOUNT_DIR with `permissions` PERMISSIONS: its files
show that mode, and with 0777 a script on it runs."""

import os
import stat
import subprocess

from tavrin_api import Client, expect, pb, wait_until

client = Client()
mount_dir = os.environ["MOUNT_DIR"]
mode = int(os.environ["PERMISSIONS"], 8)
shown = os.path.join(mount_dir, "local", "run.sh")

added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m",
                                                     permissions=os.environ["PERMISSIONS"]))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isfile(shown), "the mount shows /local/run.sh")
got = stat.S_IMODE(os.stat(shown).st_mode)
expect(got == mode, f"run.sh shows mode {oct(got)}, the mount's permissions are {oct(mode)}")
if mode & 0o111:
    run = subprocess.run([shown], capture_output=True, timeout=60)
    expect(run.returncode == 0 and run.stdout == b"ran\n", f"running run.sh: {run}")
print("ok")
