"""Copies and a backup into an unlocked encrypted folder of a local-folder
account ("/local", folder LOCAL_ROOT), from a plain folder of the same
account and from a WebDAV account ("/dav", apache2 serving SHARE), and out
of the folder into a second encrypted folder and a plain folder of the
same account, with the drive mounted at MOUNT_DIR. Each copy must end: its
stored file is sealed (no plaintext marker, no plain name at the storage)
and opens to the exact bytes, and the copy reads back byte for byte over a
file stream, the drive and "/dav"."""

import base64
import os
import urllib.parse

from google.protobuf import wrappers_pb2

import mounted_vaults
import tavrin_api
from tavrin_api import DEVICE_TOKEN, PORT, Client, http_request, pb
from tvcrypto_form import decrypt_name, decrypt_stored, is_encrypted_name

client = Client()
PASSWORD = "copy pässword"
MOUNT = os.environ["MOUNT_DIR"]
LOCAL_ROOT = os.environ["LOCAL_ROOT"]
AUTH = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()
failures = []


def check(condition, message):
    """Notes a failed row and goes on, so that one run shows every row."""
    if not condition:
        failures.append(message)
        print("FAILED:", message, flush=True)
    return condition


def on_mount(path):
    return os.path.join(MOUNT, path.lstrip("/"))


def content(tag, size):
    """A marker, then bytes over several cipher blocks, ending mid-block."""
    marker = f"PLAINMARK-{tag}-".encode()
    return marker + bytes((i * 31 + len(tag)) % 251 for i in range(size - len(marker)))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)


def stream(path):
    status, _, body = http_request("GET", f"/static/http/127.0.0.1:{PORT}/false/" + urllib.parse.quote(path.lstrip("/")))
    return body if status == 200 else None


def dav_get(path):
    status, _, body = http_request("GET", "/dav" + urllib.parse.quote(path), {"Authorization": AUTH})
    return body if status == 200 else None


def stored_child(folder, name):
    """The stored path of the plain name `name` inside the stored folder."""
    for stored in os.listdir(folder):
        if is_encrypted_name(stored) and decrypt_name(stored, PASSWORD) == name:
            return os.path.join(folder, stored)
    return None


def opened(stored_file):
    """The plain content of a complete stored file; None while absent or
    still being written."""
    if stored_file is None or not os.path.isfile(stored_file):
        return None
    with open(stored_file, "rb") as handle:
        blob = handle.read()
    try:
        return decrypt_stored(blob, PASSWORD)
    except Exception:
        return None


def plaintext_in(folder):
    """Names stored in the clear and files holding a marker under `folder`."""
    found = []
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            if not is_encrypted_name(name) and not mounted_vaults.is_upload_temporary(name):
                found.append(os.path.join(top, name))
        for name in files:
            with open(os.path.join(top, name), "rb") as handle:
                if b"PLAINMARK" in handle.read():
                    found.append(os.path.join(top, name))
    return found


def wait_for(condition, what, status=None):
    """Waits for the state; a state never reached is one failed row."""
    try:
        tavrin_api.wait_until(condition, what, seconds=120)
        return True
    except SystemExit:
        check(False, f"never: {what}; {status() if status else ''}")
        return False


def read_back(path, data, what):
    """The copy read through every front door."""
    check(stream(path) == data, f"{what}: {path} over a file stream")
    check(dav_get(path) == data, f"{what}: {path} over /dav")
    check(tavrin_api.file_content(on_mount(path)) == data, f"{what}: {path} on the drive")


def upload_count():
    return f"uploads pending: {client.call('GetUploadFileCount', tavrin_api.empty()).value}"


added = client.call("AddMountPoint", pb.MountOption(mount_point=MOUNT, source_dir="/", name="m"))
check(added.success, f"AddMountPoint: {added}")
tavrin_api.wait_until(lambda: os.path.isdir(on_mount("/local")), "the mount shows /local")
stored, shown = mounted_vaults.make_vault(client, MOUNT, "/local", "vault", LOCAL_ROOT, PASSWORD)
os.makedirs(on_mount("/local/plain"), exist_ok=True)
stored_other, _ = mounted_vaults.make_vault(client, MOUNT, "/local/plain", "vault2",
                                            os.path.join(LOCAL_ROOT, "plain"), PASSWORD)

# Sources: a plain file of the same account, one of the WebDAV account,
# and one written into the folder, to be copied out to a plain folder of
# the same account.
sources = {
    "/local/plain/same.bin": content("same", 150001),
    "/dav/plain/other.bin": content("other", 140003),
    "/local/vault/inside.bin": content("inside", 130007),
}
for path, data in sources.items():
    write(on_mount(path), data)
os.makedirs(on_mount("/local/out"), exist_ok=True)
tavrin_api.wait_until(lambda: client.call("GetUploadFileCount", tavrin_api.empty()).value == 0, "the sources stored")

rows = (("/local/plain/same.bin", "/local/vault"),
        ("/dav/plain/other.bin", "/local/vault"),
        ("/local/vault/inside.bin", "/local/plain/vault2"),
        ("/local/vault/inside.bin", "/local/out"))
for source, dest in rows:
    reply = client.call("CopyFile", pb.CopyFileRequest(the_file_paths=[source], dest_path=dest))
    check(reply.success, f"CopyFile {source} to {dest}: {reply}")

# A backup of a plain folder of the same account into the folder.
backup_data = content("backup", 120011)
write(os.path.join(LOCAL_ROOT, "bsrc", "b.bin"), backup_data)
client.call("BackupAdd", pb.Backup(
    source_path="/local/bsrc", is_enabled=True, file_system_watch_enabled=False, walking_through_interval_secs=0,
    destinations=[pb.BackupDestination(destination_path="/local/vault/bk", is_enabled=True)]))

for (source, dest), folder in zip(rows[:3], (stored, stored, stored_other)):
    name = os.path.basename(source)
    data = sources[source]
    if wait_for(lambda: opened(stored_child(folder, name)) == data, f"{source} copied sealed into {dest}", upload_count):
        read_back(f"{dest}/{name}", data, f"copy of {source}")
out_file = os.path.join(LOCAL_ROOT, "out", "inside.bin")
if wait_for(lambda: os.path.isfile(out_file) and open(out_file, "rb").read() == sources["/local/vault/inside.bin"],
            "the copy out of the folder stored in the clear at /local/out", upload_count):
    read_back("/local/out/inside.bin", sources["/local/vault/inside.bin"], "copy out of the folder")


def backup_status():
    status = client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/bsrc"))
    return [m.message for m in status.messages]


def backed_up():
    folder = stored_child(stored, "bk")
    return folder is not None and opened(stored_child(folder, "b.bin")) == backup_data


if wait_for(backed_up, "the backup copied sealed into /local/vault/bk", backup_status):
    read_back("/local/vault/bk/b.bin", backup_data, "backup")

tavrin_api.wait_until(lambda: client.call("GetUploadFileCount", tavrin_api.empty()).value == 0, "the uploads ended")
for folder in (stored, stored_other):
    found = plaintext_in(folder)
    check(found == [], f"plaintext stored in the encrypted folder {folder}: {found}")
check(client.call("Unmount", pb.MountPointRequest(mount_point=MOUNT)).success, "Unmount")
if failures:
    print(f"{len(failures)} row(s) failed")
    raise SystemExit(1)
print("ok")
