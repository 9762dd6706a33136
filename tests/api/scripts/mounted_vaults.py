"""Encrypted folders made over the API and waited for, unlocked, in a FUSE
mount of "/"."""

import os

from file_change_checks import check, wait_until
from tavrin_api import empty, pb
from tvcrypto_form import decrypt_name, decrypt_stored, is_encrypted_name


def stored_folder(root):
    """The name of the one stored (".tvcrypto") folder in an account's root."""
    return [name for name in os.listdir(root) if name.endswith(".tvcrypto")][0]


def make_vault(client, mount_dir, parent, name, root, password):
    """Makes the encrypted folder `name` in `parent` (whose storage is the
    folder `root`), unlocks it if it is not shown so, and answers its stored
    folder and the folder the mount shows."""
    made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
        parent_path=parent, folder_name=name, password=password, save_password=True)).folder_created
    check(made.name == name, f"created: {made}")
    stored = stored_folder(root)
    shown = os.path.join(mount_dir, parent.lstrip("/"), name)
    if not os.path.isdir(shown):
        unlock = pb.UnlockEncryptedFileRequest(path=f"{parent}/{stored}", password=password,
                                               permanent_unlock=False)
        client.call("UnlockEncryptedFile", unlock)
    wait_until(lambda: os.path.isdir(shown), f"{parent}/{name} shown unlocked in the mount")
    return os.path.join(root, stored), shown


def is_upload_temporary(name):
    """What a storage writes while an upload is under way: the service's
    partial file in a local folder, mod_dav_fs's own file while apache2
    takes a PUT."""
    return name.endswith(".qlmrtmp") or name.startswith(".davfs.tmp")


def stored_files(folder):
    """The stored folder's files, without upload temporaries."""
    return [name for name in os.listdir(folder) if not is_upload_temporary(name)]


def sealed(folder, name, password):
    """The plain content of the folder's stored file of that name, None while
    absent or incomplete."""
    for stored in stored_files(folder):
        if is_encrypted_name(stored) and decrypt_name(stored, password) == name:
            with open(os.path.join(folder, stored), "rb") as handle:
                blob = handle.read()
            try:
                return decrypt_stored(blob, password)
            except Exception:
                return None
    return None


def plain_names(client, folder):
    """The names stored in the clear in the folder (upload temporaries
    aside), judged once the upload list is empty so that no upload is
    midway between its temporary and its sealed name."""
    wait_until(lambda: client.call("GetUploadFileCount", empty()).value == 0, "the upload list empty")
    return [name for name in stored_files(folder) if not is_encrypted_name(name)]


def check_sealed(client, folder):
    """Fails the script where the folder stores a name in the clear."""
    names = plain_names(client, folder)
    check(names == [], f"names stored in the clear in {folder}: {names}")
