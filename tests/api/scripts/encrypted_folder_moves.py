"""mv into, out of and between encrypted folders through a FUSE mount of "/",
with a local-folder account at /local (its folder LOCAL_ROOT) and a WebDAV
account at /dav (its share SHARE). A rename that would have to seal or
unseal the data, or cross accounts, answers EXDEV, so that mv copies the
file itself: it returns with the file complete at its destination (sealed
inside an encrypted folder) and nothing left at its source.
MOUNT_DIR is an empty folder for the mount."""

import errno
import os
import subprocess

from file_change_checks import check, share_path, wait_until
from tavrin_api import Client, pb
import mounted_vaults
from tvcrypto_form import decrypt_name, decrypt_stored, is_encrypted_name

client = Client()
PASSWORD = "vault pässword"
mount_dir = os.environ["MOUNT_DIR"]
local_root = os.environ["LOCAL_ROOT"]


def make_vault(parent, name, root):
    return mounted_vaults.make_vault(client, mount_dir, parent, name, root, PASSWORD)


def sealed(folder, name):
    """The plain content of a stored file of the folder, None while absent or incomplete."""
    for stored in os.listdir(folder):
        if is_encrypted_name(stored) and decrypt_name(stored, PASSWORD) == name:
            with open(os.path.join(folder, stored), "rb") as handle:
                blob = handle.read()
            try:
                return decrypt_stored(blob, PASSWORD)
            except Exception:
                return None
    return None


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def mv(source, target):
    run = subprocess.run(["mv", source, target], capture_output=True, text=True, timeout=300)
    check(run.returncode == 0, f"mv {source} {target}: {run.returncode} {run.stderr}")


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
check(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")
local_stored, local_vault = make_vault("/local", "vault", local_root)
dav_stored, dav_vault = make_vault("/dav", "dvault", share_path(""))

data = os.urandom(200000)
plain = os.path.join(mount_dir, "local", "plain.bin")
with open(plain, "wb") as handle:
    handle.write(data)

# Into the folder: a rename would store the plain bytes under a sealed name.
try:
    os.rename(plain, os.path.join(local_vault, "plain.bin"))
    check(False, "rename into the encrypted folder answered 0")
except OSError as error:
    check(error.errno == errno.EXDEV, f"rename into the encrypted folder: {error}")
mv(plain, os.path.join(local_vault, "plain.bin"))
check(not os.path.exists(plain) and not os.path.exists(os.path.join(local_root, "plain.bin")),
      "the source stayed after mv into the encrypted folder")
check(read(os.path.join(local_vault, "plain.bin")) == data, "the moved file read back through the mount")
wait_until(lambda: sealed(local_stored, "plain.bin") == data, "the moved file stored sealed and complete")

# Out of it: visible at the destination when mv returns.
out = os.path.join(mount_dir, "local", "out.bin")
mv(os.path.join(local_vault, "plain.bin"), out)
check(read(out) == data, "the file moved out of the encrypted folder")
check(read(os.path.join(local_root, "out.bin")) == data, "the file moved out, on the disk")
check(not os.path.exists(os.path.join(local_vault, "plain.bin")), "the source stayed in the encrypted folder")
wait_until(lambda: sealed(local_stored, "plain.bin") is None, "the sealed source gone")

# Between two accounts' encrypted folders: to the destination's own storage.
mv(out, os.path.join(local_vault, "across.bin"))
mv(os.path.join(local_vault, "across.bin"), os.path.join(dav_vault, "across.bin"))
check(read(os.path.join(dav_vault, "across.bin")) == data, "the file moved into the other account's folder")
check(not os.path.exists(os.path.join(local_vault, "across.bin")), "the source stayed in the first folder")
wait_until(lambda: sealed(dav_stored, "across.bin") == data, "the file sealed in the WebDAV share")
wait_until(lambda: sealed(local_stored, "across.bin") is None, "the sealed source gone from the local folder")

# Within one encrypted folder a move stays a rename.
os.mkdir(os.path.join(dav_vault, "sub"))
os.rename(os.path.join(dav_vault, "across.bin"), os.path.join(dav_vault, "sub", "across.bin"))
check(read(os.path.join(dav_vault, "sub", "across.bin")) == data, "the file renamed inside the folder")
print("ok")
