"""MoveFile between two accounts' unlocked encrypted folders, over the API:
a local-folder account at /local (its folder LOCAL_ROOT) and a WebDAV
account at /dav (its share SHARE). Each move goes to the destination's own
storage: the file arrives there sealed under the destination's password,
reads back byte for byte through the destination folder of a FUSE mount of
"/" (MOUNT_DIR), and leaves nothing at its source. A RenameFile within one
encrypted folder stays a rename."""

import os

from file_change_checks import check, share_path
from tavrin_api import Client, empty, file_content, pb, wait_until
import mounted_vaults
from mounted_vaults import sealed, stored_files

client = Client()
PASSWORDS = {"/local": "local vault pässword", "/dav": "dav vault pässword"}
mount_dir = os.environ["MOUNT_DIR"]
local_root = os.environ["LOCAL_ROOT"]


def make_vault(parent, name, root):
    return mounted_vaults.make_vault(client, mount_dir, parent, name, root, PASSWORDS[parent])


def copy_tasks():
    return client.call("GetCopyTasks", empty()).copy_tasks


def move(source, dest):
    reply = client.call("MoveFile", pb.MoveFileRequest(the_file_paths=[source], dest_path=dest,
                                                       move_across_clouds=True))
    check(reply.success, f"MoveFile {source} to {dest}: {reply}")


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
check(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")
local_stored, local_vault = make_vault("/local", "lvault", local_root)
dav_stored, dav_vault = make_vault("/dav", "dvault", share_path(""))

data = os.urandom(150000)
with open(os.path.join(local_vault, "across.bin"), "wb") as handle:
    handle.write(data)
wait_until(lambda: sealed(local_stored, "across.bin", PASSWORDS["/local"]) == data,
           "the written file sealed in the local folder")

move("/local/lvault/across.bin", "/dav/dvault")
wait_until(lambda: sealed(dav_stored, "across.bin", PASSWORDS["/dav"]) == data,
           "the file moved to the WebDAV folder, sealed under its password", 120, copy_tasks)
wait_until(lambda: stored_files(local_stored) == [], "the source gone from the local folder")
check(file_content(os.path.join(dav_vault, "across.bin")) == data, "the moved file read through the mount")
check(not os.path.exists(os.path.join(local_vault, "across.bin")), "the source still shown")
wait_until(lambda: any(t.source_path == "/local/lvault/across.bin" and t.status == pb.CopyTask.Finished
                       for t in copy_tasks()), "the first move's task finished", 120, copy_tasks)

move("/dav/dvault/across.bin", "/local/lvault")
wait_until(lambda: sealed(local_stored, "across.bin", PASSWORDS["/local"]) == data,
           "the file moved back to the local folder, sealed under its password", 120, copy_tasks)
wait_until(lambda: stored_files(dav_stored) == [], "the source gone from the WebDAV folder")
check(file_content(os.path.join(local_vault, "across.bin")) == data, "the file moved back read through the mount")

renamed = client.call("RenameFile", pb.RenameFileRequest(the_file_path="/local/lvault/across.bin",
                                                         new_name="renamed.bin"))
check(renamed.success, f"RenameFile in the encrypted folder: {renamed}")
wait_until(lambda: sealed(local_stored, "renamed.bin", PASSWORDS["/local"]) == data,
           "the renamed file under its new sealed name")
check(sealed(local_stored, "across.bin", PASSWORDS["/local"]) is None, "the old name stays stored")
check(file_content(os.path.join(local_vault, "renamed.bin")) == data, "the renamed file read through the mount")
for stored in [local_stored, dav_stored]:
    mounted_vaults.check_sealed(client, stored)
print("ok")
