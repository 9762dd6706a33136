"""Files moved into a subfolder of their unlocked encrypted folder before
their upload: a local-folder account at /local (its folder LOCAL_ROOT) and
a WebDAV account at /dav (its share SHARE), both folders shown in a FUSE
mount of "/" (MOUNT_DIR), uploads held back for a while. One file goes by
a rename on the drive, one by MoveFile. Each move succeeds, the file reads
back through the mount at once, and its upload lands sealed in the stored
subfolder, none in the folder it left."""

import os

from file_change_checks import check, share_path
from tavrin_api import Client, pb, wait_until
import mounted_vaults
from mounted_vaults import sealed, stored_files
from tvcrypto_form import decrypt_name

client = Client()
PASSWORDS = {"/local": "local vault pässword", "/dav": "dav vault pässword"}
mount_dir = os.environ["MOUNT_DIR"]
local_root = os.environ["LOCAL_ROOT"]


def stored_subfolder(stored, password):
    """The stored folder of the plain subfolder "sub", None while absent."""
    for name in stored_files(stored):
        if os.path.isdir(os.path.join(stored, name)) and decrypt_name(name, password) == "sub":
            return os.path.join(stored, name)
    return None


def uploaded(stored, name, password):
    """The plain content of the file's upload into the stored subfolder."""
    sub = stored_subfolder(stored, password)
    return sealed(sub, name, password) if sub else None


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
check(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")

contents = {}
for parent, root in [("/local", local_root), ("/dav", share_path(""))]:
    password = PASSWORDS[parent]
    stored, shown = mounted_vaults.make_vault(client, mount_dir, parent, "vault", root, password)
    os.mkdir(os.path.join(shown, "sub"))
    for name in ["renamed.bin", "moved.bin"]:
        data = os.urandom(90000)
        contents[(parent, name)] = (stored, shown, data)
        with open(os.path.join(shown, name), "wb") as handle:
            handle.write(data)
    try:
        os.rename(os.path.join(shown, "renamed.bin"), os.path.join(shown, "sub", "renamed.bin"))
    except OSError as error:
        check(False, f"{parent}: rename into the subfolder before the upload: {error}")
    reply = client.call("MoveFile", pb.MoveFileRequest(the_file_paths=[f"{parent}/vault/moved.bin"],
                                                       dest_path=f"{parent}/vault/sub"))
    check(reply.success, f"{parent}: MoveFile into the subfolder before the upload: {reply}")

for (parent, name), (stored, shown, data) in contents.items():
    password = PASSWORDS[parent]
    check(read(os.path.join(shown, "sub", name)) == data, f"{parent}: {name} read back in the subfolder")
    check(not os.path.exists(os.path.join(shown, name)), f"{parent}: {name} still shown where it was")
    wait_until(lambda: uploaded(stored, name, password) == data,
               f"{parent}: {name} uploaded sealed into the stored subfolder", 120)
    check(sealed(stored, name, password) is None, f"{parent}: {name} uploaded into the folder it left")
    for folder in [stored, stored_subfolder(stored, password)]:
        mounted_vaults.check_sealed(client, folder)
print("ok")
