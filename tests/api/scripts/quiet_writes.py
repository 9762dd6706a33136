"""Writes into a local-folder account that succeed log nothing at Warn or
Error: through the drive (written, then removed with rm), a /dav PUT and
CreateFile + WriteToFile + CloseFile. LOCAL_FOLDER is the folder to add;
MOUNT_DIR the mount point (empty when FUSE cannot be used). The test reads
the log afterwards."""

import base64
import http.client
import os
import subprocess
import time

from tavrin_api import DEVICE_TOKEN, PORT, Client, expect, pb

client = Client()
local = os.environ["LOCAL_FOLDER"]
mount = os.environ["MOUNT_DIR"]
name = os.path.basename(local)

expect(client.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=local)).success,
       "adding the local folder")


def wait_for(predicate, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        expect(time.monotonic() < deadline, f"never: {what}")
        time.sleep(0.05)


def on_disk(file_name):
    path = os.path.join(local, file_name)
    return open(path, "rb").read() if os.path.exists(path) else None


# CreateFile, WriteToFile and CloseFile.
fh = client.call("CreateFile", pb.CreateFileRequest(parent_path=f"/{name}", file_name="api.txt")).value
client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=5, buffer=b"hello"))
expect(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "CloseFile")
wait_for(lambda: on_disk("api.txt") == b"hello", "api.txt written")

# A /dav PUT.
auth = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}
connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
connection.request("PUT", f"/dav/{name}/dav.txt", body=b"put", headers=auth)
status = connection.getresponse().status
connection.close()
expect(status in (200, 201, 204), f"PUT answered {status}")
wait_for(lambda: on_disk("dav.txt") == b"put", "dav.txt written")

if mount:
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount, source_dir="/", name="q"))
    expect(added.success, f"AddMountPoint answered {added}")
    wait_for(lambda: os.path.ismount(mount), "the drive is mounted")
    drive_file = os.path.join(mount, name, "drive.txt")
    with open(drive_file, "w", encoding="utf-8") as f:
        f.write("written through the drive\n")
    wait_for(lambda: on_disk("drive.txt") == b"written through the drive\n", "drive.txt written")
    removed = subprocess.run(["rm", drive_file], capture_output=True, text=True)
    expect(removed.returncode == 0, f"rm: {removed.stderr}")
    wait_for(lambda: on_disk("drive.txt") is None, "drive.txt removed")
print("ok")
