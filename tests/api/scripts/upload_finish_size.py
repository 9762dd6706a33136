"""Uploads that finish, followed on a PushMessage stream: a row that says
Finish has the whole size transferred, for a small file and for one of
several megabytes. The stream sends the latest list, so on a busy machine a
short upload may finish and leave the list between two of its items: the
uploads are judged done by the upload count, and the Finish rows that came
by their size. MOUNT_DIR is an empty folder for a mount of "/dav"; uploads
start at once."""

import os
import threading
import time

from tavrin_api import expect, pb

import tavrin_api as api

client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]
sizes = {"small.bin": 1000, "large.bin": 5 << 20}

rows = {}
finish_rows = {}
stream = client.stub.PushMessage(api.empty(), metadata=client.metadata, timeout=600)


def collect():
    try:
        for item in stream:
            if item.message_type == pb.UploadListChanged:
                for row in item.task_count.upload_files:
                    rows[row.key] = row
                    if row.status == "Finish":
                        finish_rows[row.key] = row
    except Exception:  # the stream is cancelled at the end
        pass


reader = threading.Thread(target=collect, daemon=True)
reader.start()
expect(client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/dav")).success,
       "AddMountPoint failed")
for name, size in sizes.items():
    with open(os.path.join(mount_dir, name), "wb") as out:
        out.write(bytes(i % 251 for i in range(size)))


def uploads_done():
    queued = all("/dav/" + name in rows for name in sizes)
    return queued and client.call("GetUploadFileCount", api.empty()).value == 0


deadline = time.monotonic() + 300
while time.monotonic() < deadline and not uploads_done():
    time.sleep(0.05)
expect(uploads_done(), f"the uploads did not finish: {rows}")
# The large file's upload takes long enough for its Finish row to be sent.
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not finish_rows:
    time.sleep(0.05)
expect(finish_rows, f"no upload was pushed as finished: {rows}")
for key, row in finish_rows.items():
    size = sizes[key.rsplit("/", 1)[-1]]
    expect(row.file_size == size and row.transferred_size == size, f"the finished row of {key}: {row}")
stream.cancel()
reader.join()
expect(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount failed")
print("ok")
