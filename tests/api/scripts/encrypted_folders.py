"""CreateEncryptedFolder, UnlockEncryptedFile and LockEncryptedFile on a
WebDAV account at /dav. The encrypted file placed in the share is made by
tvcrypto_form, independently of the service."""

import base64
import os
import urllib.parse
import urllib.request

from file_change_checks import check, expect_status, share_path
from tavrin_api import PORT, Client, http_request, pb
from tvcrypto_form import encrypt_name, open_name, stored_form

client = Client()
PASSWORD = "vault pässword"


def dav_put(relative, data):
    """Puts a file through the WebDAV server itself, which serves the share
    from its own view of the folder."""
    url = os.environ["DAV_URL"].rstrip("/") + "/" + urllib.parse.quote(relative)
    token = base64.b64encode(f"{os.environ['DAV_USER']}:{os.environ['DAV_PASS']}".encode()).decode()
    request = urllib.request.Request(url, data=data, method="PUT", headers={"Authorization": "Basic " + token})
    with urllib.request.urlopen(request) as answer:
        check(answer.status in (200, 201, 204), f"PUT {relative}: {answer.status}")


def names(path):
    return sorted((f.name, f.size) for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path=path))
                  for f in reply.cloud_files)


def create(name, save, parent="/dav/safe"):
    return pb.CreateEncryptedFolderRequest(parent_path=parent, folder_name=name, password=PASSWORD,
                                           save_password=save)


# The folder is stored under its encrypted name and shown unlocked under its
# plain name; "safe/plain.txt" was there before the service started.
made = client.call("CreateEncryptedFolder", create("Vault", True)).folder_created
check(made.name == "Vault" and made.is_directory and made.is_unlock_saved, f"created view: {made}")
stored = [name for name in os.listdir(share_path("safe")) if name.endswith(".tvcrypto")]
check(len(stored) == 1 and stored[0].endswith(".tvcrypto"), f"stored names: {stored}")
vault_stored = stored[0]
expect_status(client, "CreateEncryptedFolder", create("Vault", True), "ALREADY_EXISTS", text="Vault already exists")
deep = client.call("CreateEncryptedFolder", create("Deep", False, parent="/dav/made/here")).folder_created
check(deep.name == "Deep" and len(os.listdir(share_path("made/here"))) == 1, "missing parents made")
check(not deep.is_unlock_saved, f"a folder made without saving its password says it is saved: {deep}")
expect_status(client, "CreateEncryptedFolder", create("plain.txt", True), "INVALID_ARGUMENT",
              text="plain.txt exists but not a directory")
for bad in ["a/b", "..", "", "x\\y"]:
    expect_status(client, "CreateEncryptedFolder", create(bad, True), "INVALID_ARGUMENT")

# A file put into the stored folder from outside lists with its plain name and size.
content = bytes(i * 7 % 256 for i in range(70000))
dav_put(f"safe/{vault_stored}/{encrypt_name('notes 报告.txt', PASSWORD)}", stored_form(content, PASSWORD))
check(names("/dav/safe/Vault") == [("notes 报告.txt", 70000)], f"vault listing: {names('/dav/safe/Vault')}")
status, _, body = http_request("GET", f"/static/http/127.0.0.1:{PORT}/false/" +
                               urllib.parse.quote("dav/safe/Vault/notes 报告.txt"))
check(status == 200 and body == content, f"the file read back decrypted: {status}, {len(body)} bytes")

# Locking shows the stored name again; a wrong password does not unlock.
locked = client.call("LockEncryptedFile", pb.FileRequest(path="/dav/safe/Vault"))
check(locked.success and list(locked.result_file_paths) == [f"/dav/safe/{vault_stored}"], f"lock: {locked}")
check(("Vault", 0) not in names("/dav/safe"), f"locked listing: {names('/dav/safe')}")
wrong = pb.UnlockEncryptedFileRequest(path=f"/dav/safe/{vault_stored}", password="wrong", permanent_unlock=False)
expect_status(client, "UnlockEncryptedFile", wrong, "DATA_LOSS",
              text="the password is wrong: it does not open this encrypted folder (nothing is lost)")

# About one wrong password in 256 opens the stored name's padding, with
# random bytes for the name: such a password does not unlock either.
def is_name(plain):
    try:
        text = plain.decode()
    except UnicodeDecodeError:
        return False
    return text not in ("", ".", "..") and not any(c in text for c in "/\\\0")


lucky = next(f"wrong {n}" for n in range(100000)
             if (plain := open_name(vault_stored, f"wrong {n}")) is not None and not is_name(plain))
lucky_request = pb.UnlockEncryptedFileRequest(path=f"/dav/safe/{vault_stored}", password=lucky, permanent_unlock=False)
expect_status(client, "UnlockEncryptedFile", lucky_request, "DATA_LOSS",
              text="the password is wrong: it does not open this encrypted folder (nothing is lost)")
shown = [name for name, _ in names("/dav/safe")]
check("Vault" not in shown and vault_stored in shown, f"listing after wrong unlocks: {shown}")
right = pb.UnlockEncryptedFileRequest(path=f"/dav/safe/{vault_stored}", password=PASSWORD, permanent_unlock=False)
unlocked = client.call("UnlockEncryptedFile", right)
check(unlocked.success and list(unlocked.result_file_paths) == ["/dav/safe/Vault"], f"unlock: {unlocked}")
check(names("/dav/safe/Vault") == [("notes 报告.txt", 70000)], "listing after unlock")

# Without a saved password the folder is unlocked for this session, as an
# unlock without permanent_unlock is: it can be locked again.
client.call("CreateEncryptedFolder", create("Unsaved", False))
check(("Unsaved", 0) in names("/dav/safe"), f"unsaved listing: {names('/dav/safe')}")
check(client.call("LockEncryptedFile", pb.FileRequest(path="/dav/safe/Unsaved")).success, "lock of Unsaved")
check(("Unsaved", 0) not in names("/dav/safe"), f"locked unsaved listing: {names('/dav/safe')}")
expect_status(client, "LockEncryptedFile", pb.FileRequest(path="/dav/safe/plain.txt"), "PERMISSION_DENIED")
print("ok")
