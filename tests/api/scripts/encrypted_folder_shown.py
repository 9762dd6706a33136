"""A new encrypted folder on a local-folder account ("/local", folder
LOCAL_ROOT) and on a WebDAV account ("/dav", folder SHARE): listed once,
under its plain name and unlocked, and found by that path; once locked,
nothing can be written into it, through a FUSE mount (EACCES) or over the
WebDAV share (403), and nothing is stored. MOUNT_DIR is an empty folder
for the mount."""

import base64
import errno
import os
import urllib.parse

from file_change_checks import check, wait_until
from tavrin_api import DEVICE_TOKEN, Client, http_request, pb

client = Client()
PASSWORD = "vault pässword"
STORED = {"/local": os.environ["LOCAL_ROOT"], "/dav": os.environ["SHARE"]}
auth = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()


def listed(path):
    return [(f.name, f.encryption_state) for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path=path))
            for f in reply.cloud_files]


check(client.call("AddMountPoint", pb.MountOption(mount_point=os.environ["MOUNT_DIR"], source_dir="/",
                                                  name="m")).success, "AddMountPoint")
for account, folder in STORED.items():
    made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
        parent_path=account, folder_name="vault2", password=PASSWORD)).folder_created
    check(made.name == "vault2" and made.encryption_state == pb.Unlocked, f"{account}: created {made}")
    check(listed(account) == [("vault2", pb.Unlocked)], f"{account}: listed {listed(account)}")
    found = client.call("FindFileByPath", pb.FindFileByPathRequest(parent_path=account, path="vault2"))
    check(found.name == "vault2", f"{account}: found {found}")
    sealed = [name for name in os.listdir(folder) if name.endswith(".tvcrypto")]
    check(len(sealed) == 1, f"{account}: stored {os.listdir(folder)}")

    locked = client.call("LockEncryptedFile", pb.FileRequest(path=f"{account}/vault2"))
    check(locked.success and list(locked.result_file_paths) == [f"{account}/{sealed[0]}"], f"{account}: lock {locked}")
    check(listed(account) == [(sealed[0], pb.Locked)], f"{account}: listed when locked {listed(account)}")

    inside = os.path.join(os.environ["MOUNT_DIR"], account.strip("/"), sealed[0])
    wait_until(lambda: os.path.isdir(inside), f"{account}: the locked folder on the mount")
    try:
        with open(os.path.join(inside, "plainname.txt"), "w") as handle:
            handle.write("TOPSECRET")
        outcome = "written"
    except OSError as error:
        outcome = errno.errorcode.get(error.errno, str(error.errno))
    check(outcome == "EACCES", f"{account}: a write into the locked folder on the mount: {outcome}")
    try:
        os.mkdir(os.path.join(inside, "plainfolder"))
        outcome = "made"
    except OSError as error:
        outcome = errno.errorcode.get(error.errno, str(error.errno))
    check(outcome == "EACCES", f"{account}: a folder made in the locked folder on the mount: {outcome}")
    status, _, body = http_request("PUT", "/dav" + urllib.parse.quote(f"{account}/{sealed[0]}/plainname.txt"),
                                   {"Authorization": auth, "Content-Length": "0"})
    check(status == 403, f"{account}: PUT into the locked folder over /dav: {status} {body!r}")
    check(os.listdir(os.path.join(folder, sealed[0])) == [], f"{account}: stored {os.listdir(os.path.join(folder, sealed[0]))}")
print("ok")
