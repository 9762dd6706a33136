"""Files written into an encrypted folder of a WebDAV account (apache2, its
share SHARE, the account at /dav) whose uploads wait when the service
stops or dies. PHASE:
- "write": the folder "vault" is made (its password saved when MODE is
  "unlocked", not saved when "locked"), three files are written into it
  over the API and closed; none has reached the share yet;
- "after": at this start the folder is unlocked (its password was saved)
  or locked. Every file reaches the share sealed, decrypting to the bytes
  written, whatever the lock state; nothing is stored in the clear; once
  the folder is unlocked each file reads back as its plain bytes over /dav,
  never as its ciphertext, before and after its upload."""

import base64
import os

from file_change_checks import check, share_path
from mounted_vaults import check_sealed, sealed, stored_folder
from tavrin_api import DEVICE_TOKEN, Client, http_request, pb, wait_until

client = Client()
phase = os.environ["PHASE"]
mode = os.environ["MODE"]
PASSWORD = "pending vault pässword"
NAMES = ["a.bin", "b.txt", "c d.bin"]
auth = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()


def content(name):
    # Over two cipher blocks, so that no file is a single block.
    return (f"{mode}:{name}:".encode() * 20000)[:150000]


def uploads():
    reply = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return {row.key: (row.status, row.error_message) for row in reply.upload_files}


def stored():
    return share_path(stored_folder(share_path("")))


def read_over_dav(name):
    status, _, body = http_request("GET", "/dav/dav/vault/" + name.replace(" ", "%20"), {"Authorization": auth})
    return body if status == 200 else None


if phase == "write":
    made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
        parent_path="/dav", folder_name="vault", password=PASSWORD, save_password=mode == "unlocked"))
    check(made.folder_created.name == "vault", f"created: {made}")
    for name in NAMES:
        fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/vault", file_name=name)).value
        data = content(name)
        written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data),
                                                                 buffer=data))
        check(written.value == len(data), f"WriteToFile {name}: {written}")
        check(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, f"CloseFile {name}")
    check(len(uploads()) == len(NAMES), f"queued: {uploads()}")
    check(all(read_over_dav(name) == content(name) for name in NAMES), "a file read back other than written")
    check(all(sealed(stored(), name, PASSWORD) is None for name in NAMES), "an upload ran before its delay")
elif phase == "after":
    folder = stored()
    if mode == "unlocked":
        for name in NAMES:
            check(read_over_dav(name) == content(name), f"{name} read back other than written after the start")
    wait_until(lambda: all(sealed(folder, name, PASSWORD) == content(name) for name in NAMES),
               f"every file uploaded sealed ({mode} at the start)", seconds=120,
               status=lambda: {"share": os.listdir(folder), "uploads": uploads()})
    check_sealed(client, folder)
    if mode == "locked":
        unlock = pb.UnlockEncryptedFileRequest(path="/dav/" + os.path.basename(folder), password=PASSWORD,
                                               permanent_unlock=False)
        check(client.call("UnlockEncryptedFile", unlock).success, "UnlockEncryptedFile")
    for name in NAMES:
        check(read_over_dav(name) == content(name), f"{name} read back other than written after the upload")
print("ok")
