"""rsync -a into encrypted folders keeps the files' times as a plain folder
of the same account does. A local-folder account at /local (LOCAL_ROOT) and
a WebDAV account at /dav (apache2, its share SHARE), shown in a FUSE mount
of "/" (MOUNT_DIR); SOURCE is a folder of files with old times. PHASE:
- "first": each account gets an encrypted folder "vault" (password not
  saved) and a plain folder "plain"; rsync -a copies SOURCE into both; the
  uploads end;
- "again", after a restart: each vault is unlocked, and a second rsync -a
  into each folder transfers as many files into the vault as into the plain
  folder beside it: none on the local-folder account, whose sealed files
  keep their times on disk."""

import os
import re
import subprocess

from file_change_checks import check, share_path
from mounted_vaults import check_sealed, make_vault, stored_folder
from tavrin_api import Client, empty, is_mount, pb, wait_until

client = Client()
phase = os.environ["PHASE"]
mount_dir = os.environ["MOUNT_DIR"]
source = os.environ["SOURCE"]
ROOTS = {"/local": os.environ["LOCAL_ROOT"], "/dav": share_path("")}
PASSWORDS = {"/local": "local rsync pässword", "/dav": "dav rsync pässword"}


def rsync_count(target):
    """The number of files a run of rsync -a sends into `target`."""
    run = subprocess.run(["rsync", "-a", "--stats", source + "/", target + "/"], capture_output=True, text=True,
                         timeout=600)
    check(run.returncode == 0, f"rsync into {target}: {run.returncode} {run.stderr}")
    found = re.search(r"Number of regular files transferred: ([\d,]+)", run.stdout)
    check(found, f"rsync printed no count: {run.stdout}")
    return int(found.group(1).replace(",", ""))


def uploads_done():
    wait_until(lambda: client.call("GetUploadFileCount", empty()).value == 0, "the upload list empty", 180)


files = len(os.listdir(source))
if phase == "first":
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m",
                                                        auto_mount=True))
    check(added.success, f"AddMountPoint: {added}")
    wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")
    for parent, root in ROOTS.items():
        made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
            parent_path=parent, folder_name="vault", password=PASSWORDS[parent], save_password=False))
        check(made.folder_created.name == "vault", f"{parent}: created {made}")
        shown = os.path.join(mount_dir, parent.lstrip("/"))
        wait_until(lambda: os.path.isdir(os.path.join(shown, "vault")), f"{parent}/vault shown unlocked")
        os.mkdir(os.path.join(shown, "plain"))
        for folder in ["plain", "vault"]:
            sent = rsync_count(os.path.join(shown, folder))
            check(sent == files, f"{parent}/{folder}: the first rsync sent {sent} of {files}")
    uploads_done()
elif phase == "again":
    if not is_mount(mount_dir):
        client.call("Mount", pb.MountPointRequest(mount_point=mount_dir))
    wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local after the start")
    counts = {}
    for parent, root in ROOTS.items():
        stored = stored_folder(root)
        unlock = pb.UnlockEncryptedFileRequest(path=f"{parent}/{stored}", password=PASSWORDS[parent],
                                               permanent_unlock=False)
        check(client.call("UnlockEncryptedFile", unlock).success, f"{parent}: UnlockEncryptedFile")
        shown = os.path.join(mount_dir, parent.lstrip("/"))
        wait_until(lambda: os.path.isdir(os.path.join(shown, "vault")), f"{parent}/vault shown unlocked")
        counts[parent] = {folder: rsync_count(os.path.join(shown, folder)) for folder in ["plain", "vault"]}
        uploads_done()
        check_sealed(client, os.path.join(root, stored))
    check(counts["/local"] == {"plain": 0, "vault": 0}, f"the second rsync sent again on /local: {counts}")
    check(counts["/dav"]["vault"] == counts["/dav"]["plain"],
          f"the vault of /dav does not follow its plain folder: {counts}")
    print(f"second rsync: {counts}")
print("ok")
