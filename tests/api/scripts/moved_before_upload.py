"""On the WebDAV account (its share in STORAGE, upload delay 1 s), files put
over /dav and moved into a subfolder a little later each (while their
uploads wait, start, run and after they ended), each followed by a new file
under its old name. PHASE "write": both files of every pair reach the share
and are listed; PHASE "after" (a restart later): they still are."""

import os
import time

from tavrin_api import Client, expect, file_content, pb, wait_until
from webdav_account import dav_folder

client = Client()
share = os.environ["STORAGE"]
phase = os.environ["PHASE"]
pairs = 10
dav = dav_folder("/dav/m")


def first(n):
    return bytes((n + i * 7) % 251 for i in range(200000))


def second(n):
    return f"the new x{n}".encode()


def stored(name):
    return file_content(os.path.join(share, "m", name))


def missing():
    """Each pair not both on the share, with the sizes found there."""
    def size(name):
        content = stored(name)
        return None if content is None else len(content)
    return [(n, size(f"sub/x{n}.bin"), size(f"x{n}.bin")) for n in range(pairs)
            if stored(f"sub/x{n}.bin") != first(n) or stored(f"x{n}.bin") != second(n)]


def listed(folder):
    request = pb.ListSubFileRequest(path=f"/dav/{folder}", force_refresh=True)
    return sorted(item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files)


if phase == "write":
    for n in range(pairs):
        expect(dav("PUT", f"x{n}.bin", first(n))[0] == 201, f"PUT x{n}")
        time.sleep(0.15 * n)
        moved, _ = dav("MOVE", f"x{n}.bin", headers=[f"Destination: /dav/dav/m/sub/x{n}.bin"])
        expect(moved == 201, f"MOVE x{n}: {moved}")
        expect(dav("PUT", f"x{n}.bin", second(n))[0] == 201, f"PUT x{n} again")

wait_until(lambda: not missing(), "both files of every pair are on the share", seconds=120, status=missing)
names = [f"x{n}.bin" for n in range(pairs)]
expect(listed("m") == sorted(names + ["sub"]), f"listed in m: {listed('m')}")
expect(listed("m/sub") == sorted(names), f"listed in m/sub: {listed('m/sub')}")
print("ok")
