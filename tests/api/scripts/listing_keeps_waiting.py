"""On the WebDAV account (its share in STORAGE, uploads waiting 600 s), a
file at the share written over through /dav, then its folder listed afresh
from the share before the new version is uploaded: the tree still gives the
new version whole (its size in the listing, GET), not the share's older
one."""

import os

from tavrin_api import Client, expect, pb
from webdav_account import dav_folder

client = Client()
share = os.environ["STORAGE"]
old = b"the version at the share\n" * 40
new = bytes(i % 251 for i in range(30000))
dav = dav_folder("/dav/lk")


def listed():
    request = pb.ListSubFileRequest(path="/dav/lk", force_refresh=True)
    return {item.name: item.size for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files}


with open(os.path.join(share, "lk", "f.bin"), "wb") as out:
    out.write(old)
expect(listed() == {"f.bin": len(old)}, f"first listing: {listed()}")
expect(dav("GET", "f.bin") == (200, old), "GET of the share's version")
expect(dav("PUT", "f.bin", new)[0] in (200, 201, 204), "PUT over the file")
for round in range(2):
    expect(listed() == {"f.bin": len(new)}, f"listing {round} afresh: {listed()}")
    code, got = dav("GET", "f.bin")
    expect(code == 200 and got == new, f"GET after listing {round}: {code}, {len(got)} bytes")
print("ok")
