"""A local-folder account ("/local") on a small file system of its own
(LOCAL_ROOT) through the mount (MOUNT_DIR) and /dav: each failure comes
back with the errno or status the disk gave, one row each."""

import base64
import errno
import http.client
import os

from tavrin_api import PORT, Client, device_token, expect, pb, wait_until

client = Client()
root = os.environ["LOCAL_ROOT"]
mount_dir = os.environ["MOUNT_DIR"]
local = os.path.join(mount_dir, "local")


def errno_of(action):
    try:
        action()
    except OSError as failure:
        return failure.errno
    return 0


def write_big():
    with open(os.path.join(local, "big.bin"), "wb") as handle:
        handle.write(b"x" * (4 << 20))


def put_big():
    token = base64.b64encode(f"user:{device_token()}".encode()).decode()
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    connection.request("PUT", "/dav/local/put.bin", body=b"y" * (4 << 20),
                       headers={"Authorization": "Basic " + token})
    status = connection.getresponse().status
    connection.close()
    return status


def fill_inodes():
    """Takes every free inode of the small file system."""
    for n in range(100000):
        try:
            open(os.path.join(root, "filler", f"f{n}"), "w").close()
        except OSError as failure:
            expect(failure.errno == errno.ENOSPC, f"filling the inodes: {failure!r}")
            return
    expect(False, "the small file system never ran out of inodes")


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(local), "the mount shows /local")

os.mkdir(os.path.join(local, "a"))
os.makedirs(os.path.join(local, "b", "inside"))
os.mkdir(os.path.join(root, "filler"))

rows = [
    ("rename over a folder that is not empty", lambda: errno_of(lambda: os.rename(os.path.join(local, "a"),
                                                                                  os.path.join(local, "b"))),
     errno.ENOTEMPTY),
    ("PUT larger than the disk over /dav", put_big, 507),
    ("write larger than the disk", lambda: errno_of(write_big), errno.ENOSPC),
    ("mkdir once no inode is left", lambda: (fill_inodes(), errno_of(lambda: os.mkdir(os.path.join(local, "c"))))[1],
     errno.ENOSPC),
]
failures = []
for what, run, expected in rows:
    got = run()
    if got != expected:
        failures.append(f"{what}: {got}, expected {expected}")
expect(not failures, "; ".join(failures))
print("ok")
