"""Downloads of local-folder files through "/dav" and as "/static" file
streams, byte for byte: a whole large file and ranges of it (short ones
and ones of many MiB, starting and ending at odd offsets), a file locked over
WebDAV, a file of an unlocked encrypted folder (encrypted on the disk,
served decrypted), a file rewritten through "/dav" (shorter, then longer)
and a file whose PUT is still arriving (the old content until the body is
whole)."""

import base64
import http.client
import os
import re
import time
import urllib.parse

from tavrin_api import DEVICE_TOKEN, PORT, Client, expect, http_request, pb
from tvcrypto_form import encrypt_name, stored_form

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
PASSWORD = "vault pässword"
DAV_AUTH = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}
LARGE = 16 * 1024 * 1024


def pattern(size, seed):
    block = bytes((i * 7 + seed) % 251 for i in range(251 * 64))
    return (block * (size // len(block) + 1))[:size]


def write_local(relative, data):
    with open(os.path.join(LOCAL, relative), "wb") as handle:
        handle.write(data)


def read_local(relative):
    with open(os.path.join(LOCAL, relative), "rb") as handle:
        return handle.read()


def dav(method, path, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    connection.request(method, "/dav" + urllib.parse.quote(path), body=body, headers=dict(DAV_AUTH, **(headers or {})))
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, data


def stream(path, headers=None):
    return http_request("GET", f"/static/http/127.0.0.1:{PORT}/false/" + urllib.parse.quote(path.lstrip("/")),
                        headers)


def expect_served(path, content, what):
    """Every way of reading `path` gives `content`: whole and by ranges, over
    /dav and as a file stream."""
    size = len(content)
    ranges = [(0, 0), (size - 10, size - 1), (size // 3, size // 3 + 70000)]
    if size > LARGE:
        ranges += [(LARGE - 100, LARGE + 100), (LARGE - 1, size - 1), (5, LARGE + 5)]
    for name, get in (("/dav", lambda h: dav("GET", path, h)), ("/static", lambda h: stream(path, h))):
        status, headers, body = get({})
        expect(status == 200 and body == content,
               f"{what}: {name} GET gave {status}, {len(body)} bytes, equal: {body == content}")
        for first, last in ranges:
            status, headers, body = get({"Range": f"bytes={first}-{last}"})
            expect(status == 206 and body == content[first:last + 1],
                   f"{what}: {name} range {first}-{last} gave {status}, {len(body)} bytes")
            expect(headers.get("content-range") == f"bytes {first}-{last}/{size}",
                   f"{what}: {name} range {first}-{last}: {headers.get('content-range')}")


# A large file written into the folder from outside.
big = os.urandom(LARGE + 4 * 1024 * 1024 + 123)
write_local("big.bin", big)
expect_served("/local/big.bin", big, "a large file")

# A file locked over WebDAV reads the same for the holder of the lock and
# for anyone else, and the lock still refuses a write without its token.
locked = pattern(300000, 1)
write_local("locked.bin", locked)
lockinfo = ('<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
            '<D:locktype><D:write/></D:locktype><D:owner>tests</D:owner></D:lockinfo>')
status, headers, _ = dav("LOCK", "/local/locked.bin", {"Content-Type": "application/xml", "Timeout": "Second-600"},
                         lockinfo)
expect(status == 200 and headers.get("lock-token"), f"LOCK: {status} {headers}")
token = headers["lock-token"]
expect_served("/local/locked.bin", locked, "a locked file")
status, _, body = dav("GET", "/local/locked.bin", {"If": f"({token})"})
expect(status == 200 and body == locked, f"GET with the lock token: {status}, {len(body)} bytes")
status, _, _ = dav("PUT", "/local/locked.bin", {}, b"not allowed")
expect(status == 423, f"PUT without the lock token: {status}")
expect_served("/local/locked.bin", locked, "a locked file after a refused PUT")
status, _, _ = dav("UNLOCK", "/local/locked.bin", {"Lock-Token": token})
expect(status == 204, f"UNLOCK: {status}")

# A file of an unlocked encrypted folder: its disk file holds the stored
# (encrypted) form, the reads give the plain bytes.
made = client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
    parent_path="/local", folder_name="Vault", password=PASSWORD, save_password=True)).folder_created
expect(made.name == "Vault", f"created: {made}")
stored_folder = [name for name in os.listdir(LOCAL) if name.endswith(".tvcrypto")]
expect(len(stored_folder) == 1, f"stored folders: {stored_folder}")
secret = pattern(200000, 2)
write_local(os.path.join(stored_folder[0], encrypt_name("notes.bin", PASSWORD)), stored_form(secret, PASSWORD))
expect_served("/local/Vault/notes.bin", secret, "an encrypted folder's file")

# A file rewritten through /dav, shorter and then longer, reads as each new
# content right after its PUT.
old = pattern(3 * 1024 * 1024 + 5, 3)
write_local("rewritten.bin", old)
expect_served("/local/rewritten.bin", old, "a file before its rewrite")
for seed, size in ((4, 1024 * 1024 + 77), (6, 5 * 1024 * 1024 + 1)):
    new = pattern(size, seed)
    status, _, _ = dav("PUT", "/local/rewritten.bin", {}, new)
    expect(status == 204, f"PUT of a rewrite to {size} bytes: {status}")
    expect_served("/local/rewritten.bin", new, f"a file rewritten to {size} bytes")

# While a PUT's body is still arriving the file reads as it was; once the
# body is whole, as the body.
arriving = pattern(2 * 1024 * 1024 + 9, 5)
write_local("arriving.bin", old)
connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
connection.putrequest("PUT", "/dav/local/arriving.bin")
for name, value in dict(DAV_AUTH, **{"Content-Length": str(len(arriving))}).items():
    connection.putheader(name, value)
connection.endheaders()
connection.send(arriving[:len(arriving) // 2])
time.sleep(0.2)
expect_served("/local/arriving.bin", old, "a file whose PUT is arriving")
connection.send(arriving[len(arriving) // 2:])
response = connection.getresponse()
response.read()
connection.close()
expect(response.status == 204, f"PUT that arrived: {response.status}")
expect_served("/local/arriving.bin", arriving, "a file whose PUT arrived")
print("ok")
