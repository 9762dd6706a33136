"""Files of a WebDAV account (the apache2 share SHARE, under "/dav") that
another device changes on the server after the service listed them: grown,
shrunk, deleted, or replaced by other bytes of the same length. Each is read
once through one front door (the mount MOUNT_DIR, /dav, /static): the read
gives the new content whole or a clean error (never a prefix, never a body
cut after a success head), and the read right after gives the new content
whole (or says the file is gone)."""

import base64
import errno
import http.client
import os
import urllib.parse

from tavrin_api import Client, PORT, device_token, expect, pb, wait_until

client = Client()
share = os.environ["SHARE"]
mount_dir = os.environ["MOUNT_DIR"]


def pattern(size, seed):
    return bytes((i * 13 + seed) % 251 for i in range(size))


# What the server holds before and after the other device's change (None:
# deleted).
CHANGES = {
    "grown": (b"old content", b"a much longer new content" * 4000),
    "shrunk": (pattern(200000, 1), pattern(1000, 2)),
    "deleted": (pattern(150000, 3), None),
    "replaced": (pattern(300000, 4), pattern(300000, 5)),
}
DOORS = ["drive", "dav", "static"]


def name_of(change, door):
    return f"{change}-{door}.bin"


def http_read(path, headers):
    """(status, body) of a GET; a body cut short comes back as what came."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=100)
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    try:
        body = response.read()
    except http.client.IncompleteRead as cut:
        body = cut.partial
    connection.close()
    return response.status, body


def read_through(door, name):
    """("bytes", content) or ("error", errno or status) as the door gave it."""
    if door == "drive":
        try:
            with open(os.path.join(mount_dir, "dav", name), "rb") as handle:
                return "bytes", handle.read()
        except OSError as failure:
            return "error", failure.errno
    if door == "dav":
        token = base64.b64encode(f"user:{device_token()}".encode()).decode()
        status, body = http_read("/dav/dav/" + urllib.parse.quote(name), {"Authorization": "Basic " + token})
    else:
        status, body = http_read(f"/static/http/127.0.0.1:{PORT}/false/dav/" + urllib.parse.quote(name), {})
    if status == 200:
        return "bytes", body
    return "error", status


GONE = {"drive": errno.ENOENT, "dav": 404, "static": 404}


def judge(change, door, outcome, after_error):
    """A failure text, or None when the outcome is a sound one."""
    new = CHANGES[change][1]
    kind, value = outcome
    if new is None:
        if kind == "error" and value == GONE[door]:
            return None
        return f"{change} via {door}: {kind} {value if kind == 'error' else len(value)} instead of gone"
    if kind == "bytes" and value == new:
        return None
    if kind == "bytes":
        return f"{change} via {door}: {len(value)} bytes {value[:16]!r}, not the new {len(new)}"
    if after_error:
        return f"{change} via {door}: error {value} where the new content was due"
    return None


for change, (old, _) in CHANGES.items():
    for door in DOORS:
        with open(os.path.join(share, name_of(change, door)), "wb") as handle:
            handle.write(old)

added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "dav")), "the mount shows /dav")

# The service and the drive list the files with their old sizes.
list(client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav", force_refresh=True)))
for change, (old, _) in CHANGES.items():
    for door in DOORS:
        shown = os.stat(os.path.join(mount_dir, "dav", name_of(change, door)))
        expect(shown.st_size == len(old), f"{name_of(change, door)} listed with {shown.st_size} bytes")

# Another device changes them on the server.
for change, (_, new) in CHANGES.items():
    for door in DOORS:
        stored = os.path.join(share, name_of(change, door))
        if new is None:
            os.remove(stored)
        else:
            with open(stored + ".tmp", "wb") as handle:
                handle.write(new)
            os.chmod(stored + ".tmp", 0o644)
            os.replace(stored + ".tmp", stored)

failures = []
for change in CHANGES:
    for door in DOORS:
        first = read_through(door, name_of(change, door))
        problem = judge(change, door, first, after_error=False)
        if problem:
            failures.append("first read: " + problem)
        again = read_through(door, name_of(change, door))
        problem = judge(change, door, again, after_error=True)
        if problem:
            failures.append("read after: " + problem)
expect(not failures, "; ".join(failures))
print("ok")
