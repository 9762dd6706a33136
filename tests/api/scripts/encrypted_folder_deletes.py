"""DeleteFiles over two accounts' unlocked encrypted folders in one request:
a local-folder account at /local (its folder LOCAL_ROOT) and a WebDAV
account at /dav (its share SHARE), both folders made and shown in a FUSE
mount of "/" (MOUNT_DIR). Every file named goes from its own account's
storage, in either order of the request; the files not named stay sealed
where they were."""

import os

from file_change_checks import check, share_path
from tavrin_api import Client, pb, wait_until
import mounted_vaults
from mounted_vaults import sealed

client = Client()
PASSWORDS = {"/local": "local vault pässword", "/dav": "dav vault pässword"}
mount_dir = os.environ["MOUNT_DIR"]
local_root = os.environ["LOCAL_ROOT"]

added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
check(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")
vaults = {}
for parent, root in [("/local", local_root), ("/dav", share_path(""))]:
    stored, shown = mounted_vaults.make_vault(client, mount_dir, parent, "vault", root, PASSWORDS[parent])
    vaults[parent] = (stored, shown)

# Each account's folder holds a file of every case and one that stays.
cases = {"local first": ["/local", "/dav"], "dav first": ["/dav", "/local"]}
names = [case.replace(" ", "-") + ".bin" for case in cases] + ["kept.bin"]
contents = {}
for parent, (stored, shown) in vaults.items():
    for name in names:
        data = os.urandom(70000)
        with open(os.path.join(shown, name), "wb") as handle:
            handle.write(data)
        contents[(parent, name)] = data
for (parent, name), data in contents.items():
    stored = vaults[parent][0]
    wait_until(lambda: sealed(stored, name, PASSWORDS[parent]) == data,
               f"{parent}/vault/{name} stored sealed")
for stored, _ in vaults.values():
    mounted_vaults.check_sealed(client, stored)

for case, order in cases.items():
    name = case.replace(" ", "-") + ".bin"
    reply = client.call("DeleteFiles", pb.MultiFileRequest(path=[f"{parent}/vault/{name}" for parent in order]))
    check(reply.success, f"DeleteFiles {case}: {reply}")
    for parent in order:
        stored, shown = vaults[parent]
        check(sealed(stored, name, PASSWORDS[parent]) is None, f"{case}: {parent}/vault/{name} left stored")
        wait_until(lambda: not os.path.exists(os.path.join(shown, name)),
                   f"{case}: {parent}/vault/{name} gone from the mount")

for (parent, name), data in contents.items():
    if name == "kept.bin":
        stored, shown = vaults[parent]
        check(sealed(stored, name, PASSWORDS[parent]) == data, f"{parent}/vault/kept.bin lost")
        with open(os.path.join(shown, name), "rb") as handle:
            check(handle.read() == data, f"{parent}/vault/kept.bin read through the mount")

# The check still sees a name stored in the clear beside the sealed ones,
# and passes over what apache2 writes while it takes an upload.
dav_stored = vaults["/dav"][0]
planted = [os.path.join(dav_stored, name) for name in ["planted.txt", ".davfs.tmp5a1b2c"]]
for path in planted:
    with open(path, "wb") as handle:
        handle.write(b"plain")
check(mounted_vaults.plain_names(client, dav_stored) == ["planted.txt"],
      f"the planted names judged: {mounted_vaults.plain_names(client, dav_stored)}")
for path in planted:
    os.remove(path)
print("ok")
