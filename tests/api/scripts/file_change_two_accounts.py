"""Batches over a WebDAV account at /dav and a local-folder account at
/local: DeleteFiles spanning both, a copy from one to the other, and the
EXIF metadata of a file of the local account."""

import os

from file_change_checks import check, share_content, share_path, wait_until
from tavrin_api import Client, pb

client = Client()
LOCAL = os.environ["LOCAL"]


def local_content(name):
    try:
        with open(os.path.join(LOCAL, name), "rb") as handle:
            return handle.read()
    except OSError:
        return None


reply = client.call("DeleteFiles", pb.MultiFileRequest(
    path=["/dav/multi/d1.txt", "/local/l1.txt", "/dav/multi/d2.txt", "/local/l2.txt"]))
check(reply.success, f"DeleteFiles over two accounts: {reply}")
for name in ["multi/d1.txt", "multi/d2.txt"]:
    check(not os.path.exists(share_path(name)), f"{name} left on the share")
for name in ["l1.txt", "l2.txt"]:
    check(local_content(name) is None, f"{name} left in the local folder")

reply = client.call("CopyFile", pb.CopyFileRequest(the_file_paths=["/dav/from-dav.txt"], dest_path="/local"))
check(reply.success, f"CopyFile to another account: {reply}")
wait_until(lambda: local_content("from-dav.txt") == b"crossing", "the copy in the local folder")
check(share_content("from-dav.txt") == b"crossing", "the copy's source stays")

metadata = client.call("GetMetaData", pb.FileRequest(path="/local/photo.jpg")).metadata
check(metadata.get("Make") == "Local" and metadata.get("Model") == "L-1", f"local EXIF: {dict(metadata)}")
print("ok")
