"""On the WebDAV account (its share in STORAGE, uploads waiting 600 s), a
file at the share that was read through /dav leaves its name (deleted after
a write over it, deleted, or replaced by a rename over it), and another
file at the share then takes the name: a GET of the name gives the new
file whole, never an error from what was read of the old one."""

import os

from tavrin_api import Client, expect, pb
from webdav_account import dav_folder

client = Client()
share = os.path.join(os.environ["STORAGE"], "nt")
old = bytes(i % 251 for i in range(300000))
# Each case: how the read file leaves its name, before the other file
# (placed at the share) is renamed onto it.
cases = ["written-then-deleted", "deleted", "renamed-over"]
dav = dav_folder("/dav/nt")


def newer(case):
    return (case.encode() + b" takes the name\n") * 300


for case in cases:
    with open(os.path.join(share, case + ".bin"), "wb") as out:
        out.write(old)
    with open(os.path.join(share, case + "-next.bin"), "wb") as out:
        out.write(newer(case))
request = pb.ListSubFileRequest(path="/dav/nt", force_refresh=True)
listed = sorted(item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files)
expect(len(listed) == 2 * len(cases), f"first listing: {listed}")

for case in cases:
    name, nxt = case + ".bin", case + "-next.bin"
    code, got = dav("GET", name)
    expect(code == 200 and got == old, f"{case}: first GET {code}, {len(got)} bytes")
    if case == "written-then-deleted":
        expect(dav("PUT", name, b"x")[0] in (200, 204), f"{case}: PUT over it")
    if case != "renamed-over":
        expect(dav("DELETE", name)[0] == 204, f"{case}: DELETE")
    overwrite = "T" if case == "renamed-over" else "F"
    code, _ = dav("MOVE", nxt, headers=[f"Destination: /dav/dav/nt/{name}", f"Overwrite: {overwrite}"])
    expect(code in (201, 204), f"{case}: MOVE onto the name: {code}")
    code, got = dav("GET", name)
    expect(code == 200 and got == newer(case), f"{case}: GET after the MOVE: {code}, {len(got)} bytes, {got[:12]!r}")
print("ok")
