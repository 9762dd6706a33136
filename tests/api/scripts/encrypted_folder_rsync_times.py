"""rsync -a into encrypted folders keeps the files' times as a plain folder
of the same account does. A local-folder account at /local (LOCAL_ROOT) and
a WebDAV account at /dav (apache2, its share SHARE), shown in a FUSE mount
of "/" (MOUNT_DIR); SOURCE is a folder of files with old times. PHASE:
- "first": each account gets an encrypted folder "vault" (password not
  saved) and a plain folder "plain"; rsync -a copies SOURCE into both; the
  uploads end;
- "again", after a restart: each vault is unlocked, and a second rsync -a
  into each folder transfers nothing: the local-folder account's files keep
  their times on disk, the WebDAV account's are kept by the service against
  the server's own time and size. Then files changed at the WebDAV server
  behind the service (one grown, one touched in the plain folder, every
  sealed file of the vault touched) show the server's new times."""

import os
import re
import subprocess
import time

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
    check(counts == {"/local": {"plain": 0, "vault": 0}, "/dav": {"plain": 0, "vault": 0}},
          f"the second rsync sent again: {counts}")
    print(f"second rsync: {counts}")

    # Kept times follow renames and moves of files and of folders, listed again.
    dav = os.path.join(mount_dir, "dav")
    source_time = {f"f{i}.bin": int(os.stat(os.path.join(source, f"f{i}.bin")).st_mtime) for i in range(files)}
    os.rename(os.path.join(dav, "plain", "f5.bin"), os.path.join(dav, "plain", "f5-renamed.bin"))
    os.mkdir(os.path.join(dav, "plain", "sub"))
    os.rename(os.path.join(dav, "plain", "f6.bin"), os.path.join(dav, "plain", "sub", "f6.bin"))
    os.rename(os.path.join(dav, "plain", "sub"), os.path.join(dav, "plain", "sub-renamed"))
    os.rename(os.path.join(dav, "vault", "f4.bin"), os.path.join(dav, "vault", "f4-renamed.bin"))
    uploads_done()

    def listed_time(name):
        """The write time a fresh listing of the file's folder gives it."""
        folder, _, leaf = f"/dav/{name}".rpartition("/")
        reply = client.stream("GetSubFiles", pb.ListSubFileRequest(path=folder, force_refresh=True))
        return {f.name: f.write_time.seconds for batch in reply for f in batch.cloud_files}.get(leaf)

    moved = {"plain/f5-renamed.bin": source_time["f5.bin"], "plain/sub-renamed/f6.bin": source_time["f6.bin"],
             "vault/f4-renamed.bin": source_time["f4.bin"]}
    listed = {name: listed_time(name) for name in moved}
    check(listed == moved, f"times listed after the moves {listed}, expected {moved}")
    os.rename(os.path.join(dav, "plain", "f5-renamed.bin"), os.path.join(dav, "plain", "f5.bin"))
    os.rename(os.path.join(dav, "plain", "sub-renamed", "f6.bin"), os.path.join(dav, "plain", "f6.bin"))
    os.rename(os.path.join(dav, "vault", "f4-renamed.bin"), os.path.join(dav, "vault", "f4.bin"))

    # Changed at the server behind the service: the kept times no longer hold.
    share = ROOTS["/dav"]
    # A day back: neither a time kept nor one of the uploads.
    touched = int(time.time()) - 86400
    with open(os.path.join(share, "plain", "f1.bin"), "ab") as grown:
        grown.write(b"grown at the server")
    os.utime(os.path.join(share, "plain", "f3.bin"), (touched + 7, touched + 7))
    stored_vault = os.path.join(share, stored_folder(share))
    for name in os.listdir(stored_vault):
        os.utime(os.path.join(stored_vault, name), (touched, touched))
    expected = {"plain/f1.bin": int(os.stat(os.path.join(share, "plain", "f1.bin")).st_mtime),
                "plain/f3.bin": int(os.stat(os.path.join(share, "plain", "f3.bin")).st_mtime)}
    expected.update({f"vault/f{i}.bin": touched for i in range(files)})
    unchanged = {f"plain/f{i}.bin": int(os.stat(os.path.join(source, f"f{i}.bin")).st_mtime)
                 for i in range(files) if i not in (1, 3)}
    for folder in ["/dav/plain", "/dav/vault"]:
        list(client.stream("GetSubFiles", pb.ListSubFileRequest(path=folder, force_refresh=True)))

    def shown_times():
        return {name: int(os.stat(os.path.join(mount_dir, "dav", name)).st_mtime)
                for name in list(expected) + list(unchanged)}

    wanted = dict(expected, **unchanged)
    wait_until(lambda: shown_times() == wanted, f"the drive shows {wanted}", 60, shown_times)
print("ok")
