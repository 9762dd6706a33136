"""Nothing enters a locked encrypted folder and nothing takes its plain
name, by any way in, on a local-folder account ("/local", folder
LOCAL_ROOT) and a WebDAV account ("/dav", apache2 serving SHARE), through a
FUSE mount of "/" at MOUNT_DIR, "/dav", the API and backups. Each way is
judged at the storage: no file holding a row's plaintext marker in the
sealed folder, and no plain-named folder beside it.

PHASE "locked": the table of refusals; then the folder unlocked by its plain
name, the waiting backup copying into it sealed, and names whose sealed form
is too long refused at create and rename. PHASE "restarted" (the service
started again; the password was never saved, so the folder is locked): the
plain name is still refused, and still unlocks the folder."""

import base64
import errno
import os
import subprocess
import urllib.parse

from google.protobuf import wrappers_pb2

import mounted_vaults
import tavrin_api
from tavrin_api import DEVICE_TOKEN, PORT, Client, http_request, pb
from tvcrypto_form import decrypt_name, is_encrypted_name

client = Client()
PASSWORD = "vault pässword"
MOUNT = os.environ["MOUNT_DIR"]
PHASE = os.environ["PHASE"]
ROOTS = {"/local": os.environ["LOCAL_ROOT"], "/dav": os.environ["SHARE"]}
AUTH = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()
BACKUP_SOURCE = "/local/bsrc"
BACKUP_INTO = "/local/bsrc-into"
failures = []


def check(condition, message):
    """Notes a failed row and goes on, so that one run shows every row."""
    if not condition:
        failures.append(message)
        print("FAILED:", message, flush=True)
    return condition


def finish():
    if failures:
        print(f"{len(failures)} row(s) failed")
        raise SystemExit(1)
    print("ok")


def sealed_folder(account):
    """The stored name of the account's one encrypted folder."""
    return mounted_vaults.stored_folder(ROOTS[account])


def on_mount(path):
    return os.path.join(MOUNT, path.lstrip("/"))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as handle:
        handle.write(text)


def errno_of(action):
    """The errno name an action ends with, "0" when it succeeds."""
    try:
        action()
        return "0"
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))


def shell(command):
    return subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=300)


def dav(method, path, headers=None):
    base = {"Authorization": AUTH, "Content-Length": "0"}
    base.update(headers or {})
    status, _, body = http_request(method, "/dav" + urllib.parse.quote(path), base)
    return status, body


def dav_move(source, target):
    destination = f"http://127.0.0.1:{PORT}/dav" + urllib.parse.quote(target)
    return dav("MOVE", source, {"Destination": destination, "Overwrite": "F"})[0]


def plaintext_in(folder):
    """Files under the stored folder that hold a marker or a plain name."""
    found = []
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            if not is_encrypted_name(name) and not mounted_vaults.is_upload_temporary(name):
                found.append(os.path.join(top, name))
        for name in files:
            try:
                with open(os.path.join(top, name), "rb") as handle:
                    if b"PLAINMARK" in handle.read():
                        found.append(os.path.join(top, name))
            except OSError:
                pass
    return found


def backup_messages(source):
    status = client.call("BackupGetStatus", wrappers_pb2.StringValue(value=source))
    return [m.message for m in status.messages]


def listed(path):
    return [(f.name, f.encryption_state) for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path=path))
            for f in reply.cloud_files]


def unlock_by_plain_name(account):
    reply = client.status("UnlockEncryptedFile", pb.UnlockEncryptedFileRequest(
        path=f"{account}/vault", password=PASSWORD, permanent_unlock=False))
    check(reply[0] == "OK", f"{account}: UnlockEncryptedFile by the plain name: {reply}")
    return reply[0] == "OK"


def refusal_rows(account):
    """The table for one account: each way into the locked folder and onto
    its plain name, with what it answered."""
    sealed = sealed_folder(account)
    plain = f"{account}/plain"
    locked = f"{account}/{sealed}"
    tag = account.strip("/")
    for row in ("rename-into", "rename-onto", "dav-into", "dav-onto"):
        write(on_mount(f"{plain}/{row}.txt"), f"PLAINMARK-{row}-{tag}")
    write(on_mount(f"{plain}/mvdir-into/f.txt"), f"PLAINMARK-mv-into-{tag}")
    write(on_mount(f"{plain}/mvdir-onto/f.txt"), f"PLAINMARK-mv-onto-{tag}")
    write(on_mount(f"{plain}/api-into.txt"), f"PLAINMARK-api-into-{tag}")
    write(on_mount(f"{plain}/apisrc/vault/f.txt"), f"PLAINMARK-api-onto-{tag}")
    mounted_vaults.plain_names(client, ROOTS[account])

    got = errno_of(lambda: os.rename(on_mount(f"{plain}/rename-into.txt"), on_mount(f"{locked}/rename-into.txt")))
    check(got == "EACCES", f"{account}: rename into the locked folder: {got}")
    got = errno_of(lambda: os.rename(on_mount(f"{plain}/rename-onto.txt"), on_mount(f"{account}/vault")))
    check(got == "EACCES", f"{account}: rename onto its plain name: {got}")

    run = shell(f"mv '{on_mount(plain + '/mvdir-into')}' '{on_mount(locked)}/'")
    check(run.returncode != 0 and "denied" in run.stderr, f"{account}: mv of a folder into the locked folder: "
                                                        f"{run.returncode} {run.stderr}")
    run = shell(f"mv '{on_mount(plain + '/mvdir-onto')}' '{on_mount(account + '/vault')}'")
    check(run.returncode != 0 and "denied" in run.stderr, f"{account}: mv of a folder onto its plain name: "
                                                        f"{run.returncode} {run.stderr}")

    run = shell(f"mkdir -p '{on_mount(locked)}/mkp/sub' && echo PLAINMARK-mkdir-into > '{on_mount(locked)}/mkp/sub/f.txt'")
    check(run.returncode != 0 and "denied" in run.stderr, f"{account}: mkdir -p in the locked folder: "
                                                        f"{run.returncode} {run.stderr}")
    run = shell(f"mkdir -p '{on_mount(account)}/vault/sub' && echo PLAINMARK-mkdir-onto > '{on_mount(account)}/vault/sub/f.txt'")
    check(run.returncode != 0 and "denied" in run.stderr, f"{account}: mkdir -p of its plain name: "
                                                        f"{run.returncode} {run.stderr}")

    got = dav_move(f"{plain}/dav-into.txt", f"{locked}/dav-into.txt")
    check(got == 403, f"{account}: /dav MOVE into the locked folder: {got}")
    got = dav_move(f"{plain}/dav-onto.txt", f"{account}/vault")
    check(got == 403, f"{account}: /dav MOVE onto its plain name: {got}")
    got = dav("MKCOL", f"{account}/vault")[0]
    check(got == 403, f"{account}: /dav MKCOL of its plain name: {got}")

    got = client.status("MoveFile", pb.MoveFileRequest(the_file_paths=[f"{plain}/api-into.txt"], dest_path=locked))
    check(got[0] == "PERMISSION_DENIED", f"{account}: MoveFile into the locked folder: {got}")
    got = client.status("MoveFile", pb.MoveFileRequest(the_file_paths=[f"{plain}/apisrc/vault"], dest_path=account))
    check(got[0] == "PERMISSION_DENIED", f"{account}: MoveFile onto its plain name: {got}")
    got = client.status("CopyFile", pb.CopyFileRequest(the_file_paths=[f"{plain}/api-into.txt"], dest_path=locked))
    check(got[0] == "PERMISSION_DENIED", f"{account}: CopyFile into the locked folder: {got}")
    got = client.status("CreateFolder", pb.CreateFolderRequest(parent_path=account, folder_name="vault"))
    check(got[0] == "PERMISSION_DENIED", f"{account}: CreateFolder of its plain name: {got}")


def judge_storage(account, when):
    root = ROOTS[account]
    found = plaintext_in(os.path.join(root, sealed_folder(account)))
    check(found == [], f"{account}: {when}: plaintext stored in the encrypted folder: {found}")
    check(not os.path.exists(os.path.join(root, "vault")),
          f"{account}: {when}: a plain folder of its name at the storage: {os.listdir(root)}")


def long_names(account):
    """Names whose sealed form is longer than 255 bytes are refused in the
    unlocked folder; one whose sealed form fits is kept."""
    folder = on_mount(f"{account}/vault")
    long_name = "n" * 196 + ".txt"
    got = errno_of(lambda: write(os.path.join(folder, long_name), "PLAINMARK-long"))
    check(got == "ENAMETOOLONG", f"{account}: a file whose sealed name is too long: {got}")
    write(os.path.join(folder, "short.txt"), "short")
    got = errno_of(lambda: os.rename(os.path.join(folder, "short.txt"), os.path.join(folder, long_name)))
    check(got == "ENAMETOOLONG", f"{account}: a rename to a name whose sealed form is too long: {got}")
    got = errno_of(lambda: os.mkdir(os.path.join(folder, "d" * 200)))
    check(got == "ENAMETOOLONG", f"{account}: a folder whose sealed name is too long: {got}")
    status, body = dav("PUT", f"{account}/vault/{long_name}")
    check(status == 414, f"{account}: PUT of a name whose sealed form is too long: {status} {body!r}")
    got = client.status("CreateFolder", pb.CreateFolderRequest(parent_path=f"{account}/vault", folder_name="c" * 200))
    check(got[0] == "INVALID_ARGUMENT", f"{account}: CreateFolder of a name whose sealed form is too long: {got}")
    fits = "f" * 123 + ".txt"
    write(os.path.join(folder, fits), "fits")
    stored = os.path.join(ROOTS[account], sealed_folder(account))
    tavrin_api.wait_until(lambda: fits in [decrypt_name(n, PASSWORD) for n in mounted_vaults.stored_files(stored)
                                            if is_encrypted_name(n)], f"{account}: the longest fitting name stored")


if PHASE == "locked":
    added = client.call("AddMountPoint", pb.MountOption(mount_point=MOUNT, source_dir="/", name="m"))
    check(added.success, f"AddMountPoint: {added}")
    tavrin_api.wait_until(lambda: os.path.isdir(on_mount("/local")), "the mount shows /local")
    for account in ROOTS:
        made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
            parent_path=account, folder_name="vault", password=PASSWORD)).folder_created
        check(made.name == "vault", f"{account}: created {made}")
        locked = client.call("LockEncryptedFile", pb.FileRequest(path=f"{account}/vault"))
        check(locked.success, f"{account}: lock {locked}")
        tavrin_api.wait_until(lambda: os.path.isdir(on_mount(f"{account}/{sealed_folder(account)}")),
                              f"{account}: the locked folder on the mount")
    # Backups: one into the locked folders as they are listed, one to
    # folders of their plain names.
    write(os.path.join(ROOTS["/local"], "bsrc", "b.txt"), "PLAINMARK-backup-onto")
    write(os.path.join(ROOTS["/local"], "bsrc-into", "b.txt"), "PLAINMARK-backup-into")
    plain_dests = [f"{account}/vault/bk" for account in ROOTS]
    into_dests = [f"{account}/{sealed_folder(account)}" for account in ROOTS]
    for source, dests in ((BACKUP_SOURCE, plain_dests), (BACKUP_INTO, into_dests)):
        client.call("BackupAdd", pb.Backup(
            source_path=source, is_enabled=True, file_system_watch_enabled=False, walking_through_interval_secs=0,
            destinations=[pb.BackupDestination(destination_path=d, is_enabled=True) for d in dests]))

    for account in ROOTS:
        refusal_rows(account)
    for source, dests in ((BACKUP_SOURCE, plain_dests), (BACKUP_INTO, into_dests)):
        for dest in dests:
            try:
                tavrin_api.wait_until(lambda: any(dest in m and "denied" in m.lower() for m in backup_messages(source)),
                                      f"the refusal of {dest} in the status", seconds=60)
            except SystemExit:
                check(False, f"backup {source} to {dest}: no refusal shown: {backup_messages(source)}")
    for account in ROOTS:
        judge_storage(account, "while locked")

    client.call("BackupRemove", wrappers_pb2.StringValue(value=BACKUP_INTO))
    for account in ROOTS:
        if not unlock_by_plain_name(account):
            continue
        check(("vault", pb.Unlocked) in listed(account), f"{account}: listed after the unlock: {listed(account)}")
        # Walked again once unlocked: the destination folder is made, sealed.
        stored = os.path.join(ROOTS[account], sealed_folder(account))
        try:
            tavrin_api.wait_until(lambda: "bk" in [decrypt_name(n, PASSWORD) for n in os.listdir(stored)
                                                   if is_encrypted_name(n)],
                                  f"{account}: the backup walked into the unlocked folder", seconds=120)
        except SystemExit:
            check(False, f"{account}: the backup never walked into the unlocked folder: {backup_messages(BACKUP_SOURCE)}")
        shown = on_mount(f"{account}/vault/bk/b.txt")
        try:
            tavrin_api.wait_until(lambda: tavrin_api.file_content(shown) == b"PLAINMARK-backup-onto",
                                  f"{account}: the backup copied into the unlocked folder", seconds=120)
        except SystemExit:
            check(False, f"{account}: the backup never copied into the unlocked folder: "
                         f"{backup_messages(BACKUP_SOURCE)}")
        long_names(account)
        judge_storage(account, "after the unlock")
    finish()
else:
    for account in ROOTS:
        sealed = sealed_folder(account)
        check((sealed, pb.Locked) in listed(account), f"{account}: locked after the restart: {listed(account)}")
        got = dav("MKCOL", f"{account}/vault")[0]
        check(got == 403, f"{account}: /dav MKCOL of its plain name after a restart: {got}")
        got = client.status("CreateFolder", pb.CreateFolderRequest(parent_path=account, folder_name="vault"))
        check(got[0] == "PERMISSION_DENIED", f"{account}: CreateFolder of its plain name after a restart: {got}")
        judge_storage(account, "after the restart")
        if unlock_by_plain_name(account):
            check(("vault", pb.Unlocked) in listed(account), f"{account}: listed after the unlock: {listed(account)}")
    finish()
