"""Writes to the WebDAV account at /dav (its share in STORAGE) while the
disk of the data folder, which holds the upload store, is full (PHASE
"full"): a write whose upload cannot be recorded answers so, through the
API (RESOURCE_EXHAUSTED), /dav (507) and the drive at MOUNT_DIR (ENOSPC).
A PUT so refused over a file (at the share, or waiting for its upload)
leaves its old content, through /dav and the drive. Once there is room again
a write is kept as before. After a restart
(PHASE "after") every file the tree lists is stored as listed."""

import errno
import os
import subprocess

from tavrin_api import Client, data_folder, device_token, expect, file_content, pb, service_port, wait_until

client = Client()
share = os.environ["STORAGE"]
mount_dir = os.environ["MOUNT_DIR"]
phase = os.environ["PHASE"]
filler = os.path.join(data_folder(), "filler.bin")


def content(name):
    return (name.encode() + b"+") * 3000


def api_write(name):
    """The status code of closing a file written over the API."""
    fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/full", file_name=name)).value
    data = content(name)
    client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data), buffer=data))
    return client.status("CloseFile", pb.CloseFileRequest(file_handle=fh))


def dav_put(name, data=None):
    """The HTTP status of a PUT (of the name's own content unless given)."""
    body = os.path.join(os.environ["TAVRIN_HOME"] + "-body")
    with open(body, "wb") as out:
        out.write(content(name) if data is None else data)
    run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", f"user:{device_token()}",
                          "-T", body, f"http://127.0.0.1:{service_port()}/dav/dav/full/{name}"],
                         capture_output=True, timeout=120)
    return int(run.stdout or b"0")


def dav_get(name):
    run = subprocess.run(["curl", "-s", "-u", f"user:{device_token()}",
                          f"http://127.0.0.1:{service_port()}/dav/dav/full/{name}"], capture_output=True, timeout=120)
    return run.stdout


def drive_read(name):
    with open(os.path.join(mount_dir, "full", name), "rb") as source:
        return source.read()


def drive_write(name):
    """The errno of writing and closing a file through the drive, 0 when none."""
    try:
        with open(os.path.join(mount_dir, "full", name), "wb") as out:
            out.write(content(name))
        return 0
    except OSError as error:
        return error.errno


def listed():
    request = pb.ListSubFileRequest(path="/dav/full", force_refresh=True)
    return {item.name: item.size for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files}


def mismatches():
    return [(name, size) for name, size in listed().items()
            if file_content(os.path.join(share, "full", name)) != content(name)[:size]]


if phase == "full":
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
    expect(added.success, f"AddMountPoint: {added}")
    wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "dav", "full")), "the mount shows /dav/full")
    mount_dir = os.path.join(mount_dir, "dav")
    # Files a PUT is refused over: one at the share, one whose upload waits.
    with open(os.path.join(share, "full", "stored.bin"), "wb") as out:
        out.write(content("stored.bin"))
    expect("stored.bin" in listed(), f"the share's file is listed: {listed()}")
    expect(dav_put("waiting.bin") == 201, "a PUT of a file whose upload then waits")
    over = ["stored.bin", "waiting.bin"]
    for name in over:
        expect(drive_read(name) == content(name), f"{name} through the drive before")
    # Every byte of the data folder's disk taken.
    with open(filler, "wb") as out:
        try:
            while True:
                out.write(b"\0" * 65536)
                out.flush()
        except OSError as error:
            expect(error.errno == errno.ENOSPC, f"filling the disk: {error}")
    code, details = api_write("api.bin")
    expect(code == "RESOURCE_EXHAUSTED", f"CloseFile on a full disk: {code} {details}")
    status = dav_put("dav.bin")
    expect(status == 507, f"PUT on a full disk: {status}")
    for name in over:
        status = dav_put(name, b"new " * 1000)
        expect(status == 507, f"PUT over {name} on a full disk: {status}")
        got = dav_get(name)
        expect(got == content(name), f"{name} at /dav after a refused PUT: {len(got)} bytes {got[:12]!r}")
        got = drive_read(name)
        expect(got == content(name), f"{name} through the drive after a refused PUT: {len(got)} bytes {got[:12]!r}")
    failed = drive_write("drive.bin")
    expect(failed == errno.ENOSPC, f"a close through the drive on a full disk: {os.strerror(failed)}")
    os.remove(filler)
    expect(api_write("later.bin") == ("OK", ""), "a write once there is room again")
    expect(dav_put("later-dav.bin") == 201, "a PUT once there is room again")
    expect(drive_write("later-drive.bin") == 0, "a write through the drive once there is room again")
    client.call("Unmount", pb.MountPointRequest(mount_point=os.environ["MOUNT_DIR"]))
else:
    wait_until(lambda: not mismatches(), "every listed file is stored as listed", seconds=120, status=mismatches)
    expect({"later.bin", "later-dav.bin", "later-drive.bin", "stored.bin", "waiting.bin"} <= set(listed()),
           f"listed: {listed()}")
print("ok")
