"""Uploads that finish, followed on a PushMessage stream: the last row each
upload shows says Finish with its whole size transferred, for a small file
and for one of several megabytes. MOUNT_DIR is an empty folder for a mount
of "/dav"; uploads start at once."""

import os
import threading
import time

from tavrin_api import expect, pb

import tavrin_api as api

client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]
sizes = {"small.bin": 1000, "large.bin": 5 << 20}

rows = {}
stream = client.stub.PushMessage(api.empty(), metadata=client.metadata, timeout=120)


def collect():
    try:
        for item in stream:
            if item.message_type == pb.UploadListChanged:
                for row in item.task_count.upload_files:
                    rows[row.key] = row
    except Exception:  # the stream is cancelled at the end
        pass


reader = threading.Thread(target=collect, daemon=True)
reader.start()
expect(client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/dav")).success,
       "AddMountPoint failed")
for name, size in sizes.items():
    with open(os.path.join(mount_dir, name), "wb") as out:
        out.write(bytes(i % 251 for i in range(size)))


def finished():
    return all(rows.get("/dav/" + name) is not None and rows["/dav/" + name].status == "Finish" for name in sizes)


deadline = time.monotonic() + 90
while time.monotonic() < deadline and not finished():
    time.sleep(0.05)
expect(finished(), f"the uploads did not finish: {rows}")
for name, size in sizes.items():
    row = rows["/dav/" + name]
    expect(row.file_size == size and row.transferred_size == size, f"the finished row of {name}: {row}")
stream.cancel()
reader.join()
expect(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount failed")
print("ok")
