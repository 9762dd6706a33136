"""A WebDAV account ("/dav") whose server fails every read of /dav/busy.bin
(SIZE bytes of "b") while the file TROUBLE exists. For ten seconds of that,
reads through the mount (MOUNT_DIR), /dav and /static end with an error,
each of them without waiting for the storage; afterwards the file reads
whole through all three and is not listed corrupted. With MARKS=1 the
server refuses the reads (which count against the file): the spell leaves
the file marked corrupted until the next listing of its folder, unchanged at
the server, which clears the mark."""

import base64
import http.client
import os
import subprocess
import time

from tavrin_api import PORT, Client, device_token, expect, pb, wait_until

client = Client()
trouble = os.environ["TROUBLE"]
mount_dir = os.environ["MOUNT_DIR"]
content = b"b" * int(os.environ["SIZE"])
shown = os.path.join(mount_dir, "dav", "busy.bin")
# Far below the reads' own wait (READ_FILE_TIMEOUT_SEC is 600 here), far
# above what an answer takes.
CLIENT_LIMIT = 120


def http_get(path, headers):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=CLIENT_LIMIT)
    connection.request("GET", path, headers=headers)
    response = connection.getresponse()
    try:
        body = response.read()
    except http.client.IncompleteRead as cut:
        body = cut.partial
    connection.close()
    return response.status, body


def read_through(door):
    """(status, body): the drive's cat exit code, or the HTTP status."""
    if door == "drive":
        run = subprocess.run(["cat", shown], capture_output=True, timeout=CLIENT_LIMIT)
        return run.returncode, run.stdout
    if door == "dav":
        token = base64.b64encode(f"user:{device_token()}".encode()).decode()
        return http_get("/dav/dav/busy.bin", {"Authorization": "Basic " + token})
    return http_get(f"/static/http/127.0.0.1:{PORT}/false/dav/busy.bin", {})


WHOLE = {"drive": 0, "dav": 200, "static": 200}


def listed():
    list(client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav", force_refresh=True)))
    for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav")):
        for entry in reply.cloud_files:
            if entry.name == "busy.bin":
                return entry
    return None


added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isfile(shown), "the mount shows /dav/busy.bin")
expect(os.stat(shown).st_size == len(content), "busy.bin listed with its length")

open(trouble, "w").close()
spell_end = time.monotonic() + 10
reads = 0
while time.monotonic() < spell_end:
    for door in ["drive", "dav", "static"]:
        try:
            status, body = read_through(door)
        except (subprocess.TimeoutExpired, TimeoutError, OSError) as waited:
            expect(False, f"a read through {door} waited on the unreadable storage: {waited!r}")
        # An error, and for the drive no byte of the file (an HTTP error
        # carries its own text).
        expect(status != WHOLE[door] and (door != "drive" or body == b""),
               f"a read through {door} of the unreadable file gave {status} and {len(body)} bytes")
        reads += 1
os.remove(trouble)

if os.environ["MARKS"] == "1":
    cached = [f for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav"))
              for f in reply.cloud_files if f.name == "busy.bin"]
    expect(cached and cached[0].is_corrupted, f"busy.bin after the refusals: {cached}")
    entry = listed()
    expect(entry is not None and not entry.is_corrupted, f"busy.bin listed again after the refusals: {entry}")

# The first read once the server is back gets the file whole: nothing of
# the spell is held against the file.
for door in ["drive", "dav", "static"]:
    status, body = read_through(door)
    expect((status, body) == (WHOLE[door], content),
           f"busy.bin read through {door} after the spell: {status} with {len(body)} bytes")
entry = listed()
expect(entry is not None and not entry.is_corrupted, f"busy.bin after the spell: {entry}")
for door in ["drive", "dav", "static"]:
    expect(read_through(door) == (WHOLE[door], content), f"busy.bin reads whole again through {door}")
print(f"ok after {reads} failed reads")
