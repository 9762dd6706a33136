"""Writing into an unlocked encrypted folder of a WebDAV account at /dav:
files made over the API and through a FUSE mount reach the share
encrypted (checked with tvcrypto_form, independently of the service), a
rewrite after the upload is sealed under a fresh header and reads back, a
rename stores the new name encrypted, a plain file of the account copied
in through the transfer queue is uploaded encrypted, and the folder lists
its files with their plain names and sizes after it is locked and
unlocked, each reading back decrypted as a file stream and the rewritten
one through the mount.
MOUNT_DIR is an empty folder for the mount."""

import os
import urllib.parse

from file_change_checks import check, share_path, wait_until
from tavrin_api import PORT, Client, http_request, pb
from tvcrypto_form import decrypt_name, decrypt_stored, is_encrypted_name

client = Client()
PASSWORD = "box pässword"
mount_dir = os.environ["MOUNT_DIR"]

made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
    parent_path="/dav", folder_name="Box", password=PASSWORD, save_password=True)).folder_created
check(made.name == "Box", f"created: {made}")
box_stored = [name for name in os.listdir(share_path("")) if name.endswith(".tvcrypto")][0]


def stored_files():
    """Plain name -> stored bytes of the files in the share's stored folder."""
    folder = share_path(box_stored)
    out = {}
    for name in os.listdir(folder):
        # The share's server writes an upload to a temporary file beside its
        # target first, and the service uploads a rewrite under a name of
        # its own before it puts it in place: only stored names are files of
        # the folder.
        if not is_encrypted_name(name):
            continue
        with open(os.path.join(folder, name), "rb") as handle:
            out[decrypt_name(name, PASSWORD)] = handle.read()
    return out


def plain_in_share(name):
    blob = stored_files().get(name)
    if blob is None:
        return None
    try:
        return decrypt_stored(blob, PASSWORD)
    except Exception:  # a file still being uploaded
        return None


def names(path):
    return sorted((f.name, f.size) for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path=path))
                  for f in reply.cloud_files)


def stream(path):
    status, _, body = http_request("GET", f"/static/http/127.0.0.1:{PORT}/false/" + urllib.parse.quote(path.lstrip("/")))
    check(status == 200, f"stream {path}: {status}")
    return body


# Over the API, in pieces that do not follow the block edges.
api_data = bytes((i * 13) % 251 for i in range(150000))
fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/Box", file_name="api 报告.bin")).value
for at in range(0, len(api_data), 40000):
    piece = api_data[at:at + 40000]
    written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=at, length=len(piece),
                                                             buffer=piece)).value
    check(written == len(piece), f"WriteToFile at {at}: {written}")
check(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "CloseFile")
wait_until(lambda: plain_in_share("api 报告.bin") == api_data, "the API-written file uploaded encrypted")

# Through a mount: written in two pieces, read back before the upload.
added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
check(added.success, f"AddMountPoint: {added}")
box = os.path.join(mount_dir, "dav", "Box")
mount_data = os.urandom(200001)
with open(os.path.join(box, "mounted.bin"), "wb") as handle:
    handle.write(mount_data[:100])
    handle.write(mount_data[100:])
with open(os.path.join(box, "mounted.bin"), "rb") as handle:
    check(handle.read() == mount_data, "mounted.bin read back before its upload")
wait_until(lambda: plain_in_share("mounted.bin") == mount_data, "the mount-written file uploaded encrypted")
header_before = stored_files()["mounted.bin"][:40]

# A rewrite of an uploaded file: the stored file gets a fresh salt and nonce.
with open(os.path.join(box, "mounted.bin"), "r+b") as handle:
    handle.seek(70000)
    handle.write(b"rewritten")
model = mount_data[:70000] + b"rewritten" + mount_data[70009:]
wait_until(lambda: plain_in_share("mounted.bin") == model, "the rewrite uploaded")
check(stored_files()["mounted.bin"][:40] != header_before, "the rewrite kept the old salt and nonce")
check(stream("/dav/Box/mounted.bin") == model, "the rewritten file as a file stream")
with open(os.path.join(box, "mounted.bin"), "rb") as handle:
    check(handle.read() == model, "the rewritten file read back through the mount")

# A rename stores the new name encrypted; the stored file keeps its bytes.
blob_before = stored_files()["api 报告.bin"]
renamed = client.call("RenameFile", pb.RenameFileRequest(the_file_path="/dav/Box/api 报告.bin", new_name="renamed 报告.bin"))
check(renamed.success, f"RenameFile: {renamed}")
after_rename = stored_files()
check("api 报告.bin" not in after_rename and after_rename.get("renamed 报告.bin") == blob_before,
      f"stored after the rename: {sorted(after_rename)}")

# A plain file of the account copied in through the transfer queue.
copied_data = bytes((i * 7) % 253 for i in range(300000))
copy = pb.CopyFileRequest(the_file_paths=["/dav/plain source.bin"], dest_path="/dav/Box")
check(client.call("CopyFile", copy).success, "CopyFile into the unlocked folder")
wait_until(lambda: plain_in_share("plain source.bin") == copied_data, "the copied file uploaded encrypted")

# Locked, unlocked, read back decrypted.
check(client.call("LockEncryptedFile", pb.FileRequest(path="/dav/Box")).success, "LockEncryptedFile")
# Locking sends no change event: the mount forgets the plain name when
# its cached lookup expires.
wait_until(lambda: not os.path.exists(box), "the locked folder's plain name gone from the mount")
unlock = pb.UnlockEncryptedFileRequest(path=f"/dav/{box_stored}", password=PASSWORD, permanent_unlock=False)
check(client.call("UnlockEncryptedFile", unlock).success, "UnlockEncryptedFile")
expected = {"renamed 报告.bin": api_data, "mounted.bin": model, "plain source.bin": copied_data}
listed = names("/dav/Box")
check(listed == sorted((name, len(data)) for name, data in expected.items()), f"listing after unlock: {listed}")
check(stream("/dav/Box/renamed 报告.bin") == api_data, "the API-written file as a file stream after unlock")
check(stream("/dav/Box/mounted.bin") == model, "the rewritten file as a file stream after unlock")
check(stream("/dav/Box/plain source.bin") == copied_data, "the copied file as a file stream after unlock")
wait_until(lambda: os.path.exists(box), "the unlocked folder back in the mount")
with open(os.path.join(box, "mounted.bin"), "rb") as handle:
    check(handle.read() == model, "the rewritten file read through the mount after unlock")
check(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount")
print("ok")
