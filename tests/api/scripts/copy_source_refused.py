"""A copy to the local-folder account (/local, its folder LOCAL_ROOT) of a
WebDAV-account file (/dav/src.bin, in the apache2 share SHARE) that the
server refuses to hand out for a while (its file made unreadable to the
server). The copy's failed reads fail the copy only: once the server
answers again, the source reads whole through the mount (MOUNT_DIR) and
over /dav, the log never says it was set corrupted, and a new copy of it
completes."""

import os

from service_reads import log_text, over_dav
from tavrin_api import Client, empty, expect, file_content, pb, wait_until

client = Client()
share = os.environ["SHARE"]
local_root = os.environ["LOCAL_ROOT"]
mount_dir = os.environ["MOUNT_DIR"]
stored = os.path.join(share, "src.bin")
content = file_content(stored)


def task():
    for listed in client.call("GetCopyTasks", empty()).copy_tasks:
        if (listed.source_path, listed.dest_path) == ("/dav/src.bin", "/local"):
            return listed
    return None


def finished():
    found = task()
    return found is not None and found.status == pb.CopyTask.Finished


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "dav")), "the mount shows /dav")

# The server keeps listing the file but answers 403 to every GET of it.
os.chmod(stored, 0)
copied = client.call("CopyFile", pb.CopyFileRequest(the_file_paths=["/dav/src.bin"], dest_path="/local"))
expect(copied.success, f"CopyFile: {copied}")
# Every try of the copy fails its reads, each after several refused
# requests; the task gives up in the end.
wait_until(finished, "the copy whose source is refused ends", seconds=300, status=task)
expect(task().failed_file_count == 1, f"the refused copy: {task()}")
expect(not os.path.exists(os.path.join(local_root, "src.bin")), "a failed copy left its file")

os.chmod(stored, 0o644)
expect(file_content(os.path.join(mount_dir, "dav", "src.bin")) == content,
       "the source does not read back through the mount once the server answers again")
expect(over_dav("/dav/src.bin") == content, "the source does not read back over /dav")
logged = log_text()
expect("set entry corrupted" not in logged, "the copy's failed reads marked the source corrupted")

client.call("RemoveCompletedCopyTasks", empty())
copied = client.call("CopyFile", pb.CopyFileRequest(the_file_paths=["/dav/src.bin"], dest_path="/local"))
expect(copied.success, f"CopyFile again: {copied}")
wait_until(finished, "the second copy ends", seconds=120, status=task)
expect(task().finished_file_count == 1, f"the second copy: {task()}")
expect(file_content(os.path.join(local_root, "src.bin")) == content, "the copied file differs")
expect(file_content(os.path.join(mount_dir, "dav", "src.bin")) == content, "the source after the copy")
print("ok")
