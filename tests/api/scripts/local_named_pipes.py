"""Named pipes in a local-folder account (/local, its folder LOCAL_ROOT)
that nobody ever writes to. Each read of one, over /dav, /static and, where
MOUNT_DIR is given, through the drive, is refused as not permitted instead
of waiting for a writer; many such reads at once leave the service serving
the folder's regular files, its listing and its drive."""

import base64
import concurrent.futures
import errno
import http.client
import os

from tavrin_api import DEVICE_TOKEN, PORT, Client, expect, pb, wait_until

client = Client()
local = os.environ["LOCAL_ROOT"]
mount_dir = os.environ.get("MOUNT_DIR")
os.mkfifo(os.path.join(local, "pipe"))
os.mkfifo(os.path.join(local, "pipe.txt"))
with open(os.path.join(local, "kept.txt"), "wb") as handle:
    handle.write(b"kept")
AUTH = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}


def get(path, headers=None):
    """(status, body) of one GET; (None, error) when no answer comes."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=90)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    except OSError as error:
        return None, repr(error)
    finally:
        connection.close()


def over_dav(name):
    return get(f"/dav/local/{name}", AUTH)


def over_static(name):
    return get(f"/static/http/127.0.0.1:{PORT}/false/local/{name}")


def expect_served():
    expect(over_dav("kept.txt") == (200, b"kept"), f"/dav kept.txt gave {over_dav('kept.txt')}")
    expect(over_static("kept.txt") == (200, b"kept"), f"/static kept.txt gave {over_static('kept.txt')}")
    names = client.listed_names("/local")
    expect({"kept.txt", "pipe", "pipe.txt"} <= set(names), f"GetSubFiles gave {names}")


if mount_dir:
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
    expect(added.success, f"AddMountPoint: {added}")
    wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")


def through_drive(name):
    try:
        with open(os.path.join(mount_dir, "local", name), "rb") as handle:
            return "read", handle.read()
    except OSError as error:
        return "refused", error.errno


readers = [("/dav", over_dav), ("/static", over_static)]
for name in ("pipe", "pipe.txt"):
    for door, read in readers:
        status, body = read(name)
        expect(status == 403, f"{door} {name} gave {status} {body!r:.200}")
        expect_served()
    if mount_dir:
        outcome = through_drive(name)
        expect(outcome == ("refused", errno.EACCES), f"the drive's read of {name}: {outcome}")
        expect_served()

# More readers than the service has threads for blocking work (512): none
# is left waiting, and the regular file is served after them.
with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
    answers = list(pool.map(lambda i: readers[i % 2][1]("pipe"), range(600)))
odd = [answer for answer in answers if answer[0] != 403]
expect(not odd, f"parallel reads of the pipe: {len(odd)} not refused, such as {odd[:4]}")
expect_served()
if mount_dir:
    expect(through_drive("kept.txt") == ("read", b"kept"), "the drive does not read kept.txt")
print("ok")
