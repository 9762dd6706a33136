"""A WebDAV-account file (/dav/src.bin, in the apache2 share SHARE) that the
server refuses to hand out for a while (its file made unreadable to the
server) is read through the mount (MOUNT_DIR) until the service sets it
corrupted, which the listings answer until the folder is listed again (the
storage then says whether the file is corrupted). Then another program
writes new content into it on the server: once a listing shows the new
content, the file is no longer corrupted and reads back whole through the
mount and over /dav."""

import os

from service_reads import log_text, over_dav
from tavrin_api import Client, expect, file_content, pb, wait_until

client = Client()
share = os.environ["SHARE"]
mount_dir = os.environ["MOUNT_DIR"]
stored = os.path.join(share, "src.bin")
shown = os.path.join(mount_dir, "dav", "src.bin")


def listed_src(afresh=True):
    """The file as the service holds it, after a listing fetched afresh
    (or as its cached listing answers)."""
    if afresh:
        list(client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav", force_refresh=True)))
    for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav")):
        for listed in reply.cloud_files:
            if listed.name == "src.bin":
                return listed
    return None


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "dav")), "the mount shows /dav")

# The server keeps listing the file but answers 403 to every GET of it.
os.chmod(stored, 0)
wait_until(lambda: file_content(shown) is None and "set entry corrupted" in log_text(),
           "the refused file set corrupted by its own reads", seconds=300)
refused = listed_src(afresh=False)
expect(refused.is_corrupted, f"the refused file is not listed corrupted: {refused}")

new_content = os.urandom(123457)
os.chmod(stored, 0o644)
with open(stored, "wb") as handle:
    handle.write(new_content)
listed = listed_src()
expect(listed.size == len(new_content) and not listed.is_corrupted,
       f"the file with new content at its storage: {listed}")
wait_until(lambda: file_content(shown) == new_content, "the new content read through the mount")
expect(over_dav("/dav/src.bin") == new_content, "the new content does not read over /dav")
print("ok")
