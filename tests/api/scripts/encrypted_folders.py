"""CreateEncryptedFolder, UnlockEncryptedFile and LockEncryptedFile on a
WebDAV account at /dav. The encrypted file placed in the share is made here
with Python's own primitives (PBKDF2, AES-CBC, ChaCha20-Poly1305 with an
HChaCha20 subkey), independently of the service."""

import base64
import hashlib
import os
import struct
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import tavrin_pb2 as pb
from file_change_checks import check, expect_status, share_path
from tavrin_api import Client

client = Client()
PASSWORD = "vault pässword"


def encrypt_name(name, password):
    salt = os.urandom(8)
    derived = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 1000, 48)
    padder = padding.PKCS7(128).padder()
    data = padder.update(name.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(derived[:32]), modes.CBC(derived[32:])).encryptor()
    blob = salt + encryptor.update(data) + encryptor.finalize()
    bits = "".join(f"{b:08b}" for b in blob)
    full = len(bits) // 14 * 14
    out = "".join(chr(0x4E00 + int(bits[i:i + 14], 2)) for i in range(0, full, 14))
    rest = len(bits) - full
    if rest:
        out += chr(0x4E00 + (int(bits[full:], 2) << (14 - rest))) + chr(0x4E00 + 13 - rest)
    elif 0x4E00 <= ord(out[-1]) <= 0x4E0D:
        return encrypt_name(name, password)
    return out + ".tvcrypto"


def _rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13); _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12); _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def stored_form(plain, password):
    salt, nonce = os.urandom(16), os.urandom(24)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    subkey = ChaCha20Poly1305(hchacha20(key, nonce[:16]))
    out = salt + nonce + struct.pack("<I", 65536)
    for index in range(0, (len(plain) + 65535) // 65536):
        block_nonce = struct.pack("<Q", index) + nonce[8:]
        out += subkey.encrypt(b"\0" * 4 + block_nonce[16:], plain[index * 65536:(index + 1) * 65536], None)
    return out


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
check(made.name == "Vault" and made.is_directory, f"created view: {made}")
stored = [name for name in os.listdir(share_path("safe")) if name.endswith(".tvcrypto")]
check(len(stored) == 1 and stored[0].endswith(".tvcrypto"), f"stored names: {stored}")
vault_stored = stored[0]
expect_status(client, "CreateEncryptedFolder", create("Vault", True), "ALREADY_EXISTS", text="Vault already exists")
deep = client.call("CreateEncryptedFolder", create("Deep", False, parent="/dav/made/here")).folder_created
check(deep.name == "Deep" and len(os.listdir(share_path("made/here"))) == 1, "missing parents made")
expect_status(client, "CreateEncryptedFolder", create("plain.txt", True), "INVALID_ARGUMENT",
              text="plain.txt exists but not a directory")
for bad in ["a/b", "..", "", "x\\y"]:
    expect_status(client, "CreateEncryptedFolder", create(bad, True), "INVALID_ARGUMENT")

# A file put into the stored folder from outside lists with its plain name and size.
content = bytes(i * 7 % 256 for i in range(70000))
dav_put(f"safe/{vault_stored}/{encrypt_name('notes 报告.txt', PASSWORD)}", stored_form(content, PASSWORD))
check(names("/dav/safe/Vault") == [("notes 报告.txt", 70000)], f"vault listing: {names('/dav/safe/Vault')}")

# Locking shows the stored name again; a wrong password does not unlock.
locked = client.call("LockEncryptedFile", pb.FileRequest(path="/dav/safe/Vault"))
check(locked.success and list(locked.result_file_paths) == [f"/dav/safe/{vault_stored}"], f"lock: {locked}")
check(("Vault", 0) not in names("/dav/safe"), f"locked listing: {names('/dav/safe')}")
wrong = pb.UnlockEncryptedFileRequest(path=f"/dav/safe/{vault_stored}", password="wrong", permanent_unlock=False)
expect_status(client, "UnlockEncryptedFile", wrong, "DATA_LOSS", text="invalid file name or password")
right = pb.UnlockEncryptedFileRequest(path=f"/dav/safe/{vault_stored}", password=PASSWORD, permanent_unlock=False)
unlocked = client.call("UnlockEncryptedFile", right)
check(unlocked.success and list(unlocked.result_file_paths) == ["/dav/safe/Vault"], f"unlock: {unlocked}")
check(names("/dav/safe/Vault") == [("notes 报告.txt", 70000)], "listing after unlock")

# Without a saved password the folder is unlocked but cannot be locked.
client.call("CreateEncryptedFolder", create("Unsaved", False))
expect_status(client, "LockEncryptedFile", pb.FileRequest(path="/dav/safe/Unsaved"), "PERMISSION_DENIED",
              text="lock_encrypted_file /dav/safe/Unsaved error: can't lock, lock the top folder/file please")
expect_status(client, "LockEncryptedFile", pb.FileRequest(path="/dav/safe/plain.txt"), "PERMISSION_DENIED")
print("ok")
