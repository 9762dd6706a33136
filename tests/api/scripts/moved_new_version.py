"""On the WebDAV account (its share in STORAGE, uploads waiting 2 s), files
at the share written over through /dav and, before their new versions are
uploaded, moved into a subfolder or renamed: each new version reaches the
share under the file's new name and nothing else is left there (no old
version, no upload under a temporary name). PHASE "write" does it and
checks; PHASE "after" (a restart later) checks again."""

import os

from tavrin_api import Client, expect, pb, wait_until
from webdav_account import dav_folder, files_below

client = Client()
share = os.path.join(os.environ["STORAGE"], "mv")
phase = os.environ["PHASE"]
old = b"the version at the share\n" * 40
moves = {"f.bin": "sub/f.bin", "g.bin": "h.bin"}
dav = dav_folder("/dav/mv")


def new(name):
    return bytes((i + len(name) * 31) % 251 for i in range(20000)) + name.encode()


def expected():
    return {moved: new(name) for name, moved in moves.items()}


def shown():
    return {path: len(content or b"") for path, content in files_below(share).items()}


if phase == "write":
    for name in moves:
        with open(os.path.join(share, name), "wb") as out:
            out.write(old)
    request = pb.ListSubFileRequest(path="/dav/mv", force_refresh=True)
    listed = sorted(item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files)
    expect(listed == ["f.bin", "g.bin", "sub"], f"first listing: {listed}")
    for name, moved in moves.items():
        expect(dav("PUT", name, new(name))[0] in (200, 201, 204), f"PUT over {name}")
        status, _ = dav("MOVE", name, headers=[f"Destination: /dav/dav/mv/{moved}"])
        expect(status == 201, f"MOVE {name} to {moved}: {status}")

wait_until(lambda: files_below(share) == expected(), "each new version at the share under its new name alone",
           seconds=120, status=shown)
print("ok")
