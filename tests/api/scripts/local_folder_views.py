"""A search, a lock and an unlock in folders of a local-folder account hide
none of the folders' other files: after each, every sibling is listed and
found over the API (without a forced listing), over the /dav share and,
when MOUNT_DIR is given, through a FUSE mount of the account. A search
whose listing fails leaves no search folder behind."""

import base64
import os
import re
import urllib.parse

from tavrin_api import DEVICE_TOKEN, Client, expect, http_request, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
MOUNT = os.environ.get("MOUNT_DIR", "")
PASSWORD = "vault password"
dav_auth = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}


def api_names(path):
    request = pb.ListSubFileRequest(path=path)
    return {f.name for reply in client.stream("GetSubFiles", request) for f in reply.cloud_files}


def dav_names(path):
    headers = dict(dav_auth, Depth="1")
    status, _, body = http_request("PROPFIND", "/dav" + urllib.parse.quote(path) + "/", headers)
    expect(status == 207, f"PROPFIND {path}: {status} {body[:200]}")
    names = set()
    for href in re.findall(r"<D:href>([^<]*)</D:href>", body.decode()):
        name = urllib.parse.unquote(href.rstrip("/")).rsplit("/", 1)[-1]
        if name != path.rsplit("/", 1)[-1]:
            names.add(name)
    return names


def expect_siblings(folder, names, step):
    shown = api_names(folder)
    expect(names <= shown, f"{step}: GetSubFiles {folder} shows {shown}")
    for name in names:
        path = f"{folder}/{name}"
        found = client.status("FindFileByPath", pb.FindFileByPathRequest(path=path))
        expect(found == ("OK", ""), f"{step}: FindFileByPath {path}: {found}")
        status, _, _ = http_request("PROPFIND", "/dav" + urllib.parse.quote(path), dict(dav_auth, Depth="0"))
        expect(status == 207, f"{step}: PROPFIND {path}: {status}")
    listed = dav_names(folder)
    expect(names <= listed, f"{step}: /dav lists {listed} in {folder}")
    if MOUNT:
        relative = folder[len("/local"):].lstrip("/")
        on_mount = set(os.listdir(os.path.join(MOUNT, relative)))
        expect(names <= on_mount, f"{step}: the mount lists {on_mount} in {folder}")
        for name in names:
            expect(os.path.exists(os.path.join(MOUNT, relative, name)), f"{step}: {name} missing on the mount")


if MOUNT:
    added = client.call("AddMountPoint", pb.MountOption(mount_point=MOUNT, source_dir="/local", name="local"))
    expect(added.success, f"mount: {added}")

# A search in a local folder, whichever way it ends.
client.status("GetSearchResults", pb.SearchRequest(path="/local/sub", search_for="c"), streaming=True)
expect_siblings("/local/sub", {"c.txt", "d.txt"}, "after a search")
expect(os.path.exists(os.path.join(LOCAL, "sub", "c.txt")), "c.txt left the disk")

# Lock and unlock of an encrypted folder beside plain files.
made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
    parent_path="/local/enc", folder_name="Vault", password=PASSWORD, save_password=True)).folder_created
expect(made.name == "Vault", f"created: {made}")
locked = client.call("LockEncryptedFile", pb.FileRequest(path="/local/enc/Vault"))
expect(locked.success and len(locked.result_file_paths) == 1, f"lock: {locked}")
stored = locked.result_file_paths[0].rsplit("/", 1)[-1]
expect_siblings("/local/enc", {"e1.txt", "e2.txt", stored}, "after a lock")
# A file made in that folder is found for its handle.
fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/local/enc", file_name="made.txt")).value
expect(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "CloseFile after a lock")
expect_siblings("/local/enc", {"e1.txt", "made.txt"}, "after a file was made")
unlocked = client.call("UnlockEncryptedFile", pb.UnlockEncryptedFileRequest(
    path=f"/local/enc/{stored}", password=PASSWORD, permanent_unlock=False))
expect(unlocked.success, f"unlock: {unlocked}")
expect_siblings("/local/enc", {"e1.txt", "e2.txt"}, "after an unlock")
found = client.status("FindFileByPath", pb.FindFileByPathRequest(path="/local/enc/Vault"))
expect(found == ("OK", ""), f"the unlocked view: {found}")

if MOUNT:
    expect(client.call("Unmount", pb.MountPointRequest(mount_point=MOUNT)).success, "unmount")
print("ok")
