"""On the WebDAV account (its share in STORAGE), new files whose uploads
wait, each renamed through /dav over a file stored at the share, and then
kept, deleted, moved into a subfolder or renamed before the upload: the
share never keeps the replaced file where the tree no longer has it, and
once the uploads ran each new file is there under its last name alone (no
old version, no upload under a temporary name).

PHASE "write" (uploads waiting 600 s) makes the changes and checks the
share and the tree's listings taken afresh from it; PHASE "after" (a
restart later, uploads at once) waits for the share to hold exactly the new
files."""

import os

from tavrin_api import Client, expect, pb, wait_until
from webdav_account import dav_folder, files_below

client = Client()
share = os.path.join(os.environ["STORAGE"], "ro")
phase = os.environ["PHASE"]
old = b"the version at the share\n" * 40
# Each case: the stored file a new one is renamed over, and the change that
# follows before its upload (None: kept; "": deleted; else where it goes).
cases = {"kept.bin": None, "deleted.bin": "", "moved.bin": "sub/moved.bin", "renamed.bin": "other.bin"}
dav = dav_folder("/dav/ro")


def new(name):
    return bytes((i + len(name) * 31) % 251 for i in range(20000)) + name.encode()


def sizes(files):
    return {path: len(content or b"") for path, content in sorted(files.items())}


def listed_afresh():
    found = {}
    for folder in ("", "sub"):
        request = pb.ListSubFileRequest(path="/dav/ro" + ("/" + folder if folder else ""), force_refresh=True)
        for reply in client.stream("GetSubFiles", request):
            for item in reply.cloud_files:
                if not item.is_directory:
                    found[os.path.join(folder, item.name)] = item.size
    return found


# Where each new file ends, with its content.
expected = {}
for name, then in cases.items():
    if then != "":
        expected[then or name] = new(name)

if phase == "write":
    for name in cases:
        with open(os.path.join(share, name), "wb") as out:
            out.write(old)
    expect(sorted(listed_afresh()) == sorted(cases), f"first listing: {listed_afresh()}")
    for name, then in cases.items():
        fresh = "new-" + name
        expect(dav("PUT", fresh, new(name))[0] == 201, f"PUT {fresh}")
        status, _ = dav("MOVE", fresh, headers=[f"Destination: /dav/dav/ro/{name}", "Overwrite: T"])
        expect(status == 204, f"MOVE {fresh} over {name}: {status}")
        if then == "":
            status, _ = dav("DELETE", name)
            expect(status == 204, f"DELETE {name}: {status}")
        elif then:
            status, _ = dav("MOVE", name, headers=[f"Destination: /dav/dav/ro/{then}", "Overwrite: F"])
            expect(status == 201, f"MOVE {name} to {then}: {status}")
    # No new file is at the share yet: what it holds of the old files is
    # where the tree has them now.
    stored = sizes(files_below(share))
    expect(stored == {path: len(old) for path in expected}, f"the share before the uploads: {stored}")
    listed = listed_afresh()
    expect(listed == sizes(expected), f"listed afresh before the uploads: {listed}")

else:
    wait_until(lambda: files_below(share) == expected, "each new file at the share under its last name alone",
               seconds=120, status=lambda: sizes(files_below(share)))
    expect(listed_afresh() == sizes(expected), f"listed afresh after the uploads: {listed_afresh()}")
print("ok")
