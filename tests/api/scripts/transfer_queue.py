"""The upload queue over the API, with the uploads held back by a long
upload delay: files written through a mount of "/dav" (at MOUNT_DIR) are
listed, paged, filtered, paused, resumed and cancelled. A PushMessage
stream open all along receives the mount, the file, queue and download
changes, and the unmount, in order. A file of the share ("big.bin", 3 MiB
of "d") read through the mount is listed as a download while open."""

import os
import sys
import threading
import time

from tavrin_api import pb

import tavrin_api as api

client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]


def check(condition, message):
    if not condition:
        sys.exit(message)


def eventually(condition, tries=300):
    for _ in range(tries):
        if condition():
            return True
        time.sleep(0.1)
    return condition()


items = []
stream = client.stub.PushMessage(api.empty(), metadata=client.metadata, timeout=120)


def collect():
    try:
        for item in stream:
            items.append(item)
    except Exception:  # the stream is cancelled at the end
        pass


reader = threading.Thread(target=collect, daemon=True)
reader.start()
check(eventually(lambda: client.status("GetUploadFileCount", api.empty())[0] == "OK"), "no answer")

added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/dav"))
check(added.success, f"AddMountPoint: {added}")
os.mkdir(os.path.join(mount_dir, "made"))
sizes = {"a.txt": 1000, "b.txt": 2000, "c.txt": 3000}
for name, size in sizes.items():
    with open(os.path.join(mount_dir, name), "wb") as out:
        out.write(b"x" * size)
check(eventually(lambda: client.call("GetUploadFileCount", api.empty()).value == 3),
      f"queued: {client.call('GetUploadFileCount', api.empty()).value}")


def rows(**request):
    return client.call("GetUploadFileList", pb.GetUploadFileListRequest(**request))


def statuses():
    return {row.key: row.status for row in rows(get_all=True).upload_files}


listed = rows(get_all=True)
check([r.key for r in listed.upload_files] == ["/dav/a.txt", "/dav/b.txt", "/dav/c.txt"],
      f"keys {[r.key for r in listed.upload_files]}")
check(all(r.file_path == r.key and r.status == "WaitingforPreprocessing" and not r.error_message
          for r in listed.upload_files), f"rows {listed.upload_files}")
check([r.file_size for r in listed.upload_files] == [1000, 2000, 3000], "sizes")
check(listed.total_count == 3 and listed.total_bytes == 6000, f"totals {listed}")

page = rows(items_per_page=2, page_number=1)
check([r.key for r in page.upload_files] == ["/dav/c.txt"] and page.total_count == 3, f"page 1: {page}")
check(len(rows(items_per_page=0).upload_files) == 0, "a page of 0 items lists tasks")
filtered = rows(items_per_page=10, filter="b.")
check([r.key for r in filtered.upload_files] == ["/dav/b.txt"] and filtered.total_bytes == 6000,
      f"filtered: {filtered}")

keys = lambda *names: pb.MultpleUploadFileKeyRequest(keys=list(names))
client.call("PauseUploadFiles", keys("/dav/a.txt", "/dav/none.txt"))
check(statuses() == {"/dav/a.txt": "Pause", "/dav/b.txt": "WaitingforPreprocessing",
                     "/dav/c.txt": "WaitingforPreprocessing"}, f"after pause: {statuses()}")
client.call("PauseUploadFiles", keys("/dav/a.txt"))
client.call("ResumeUploadFiles", keys("/dav/a.txt"))
check(set(statuses().values()) == {"WaitingforPreprocessing"}, f"after resume: {statuses()}")
client.call("PauseAllUploadFiles", api.empty())
check(set(statuses().values()) == {"Pause"}, f"after pause all: {statuses()}")
client.call("ResumeAllUploadFiles", api.empty())
check(set(statuses().values()) == {"WaitingforPreprocessing"}, f"after resume all: {statuses()}")

client.call("CancelUploadFiles", keys("/dav/b.txt", "/dav/none.txt"))
check(eventually(lambda: list(statuses()) == ["/dav/a.txt", "/dav/c.txt"]), f"after cancel: {statuses()}")
counts = client.call("GetAllTasksCount", api.empty())
check(counts.upload_count == 2 and counts.download_count == 0 and counts.version.value, f"counts {counts}")
check(client.call("GetDownloadFileCount", api.empty()).value == 0, "downloads")
check(len(client.call("GetDownloadFileList", api.empty()).download_files) == 0, "download list")
client.call("CancelAllUploadFiles", api.empty())
check(eventually(lambda: client.call("GetUploadFileCount", api.empty()).value == 0), "after cancel all")
check(not os.path.exists(os.path.join(mount_dir, "b.txt")), "a cancelled upload's file is still shown")

# A file of the share read through the mount has a downloader while open.
with open(os.path.join(mount_dir, "big.bin"), "rb") as held:
    check(held.read(1) == b"d", "big.bin reads wrong")
    check(eventually(lambda: client.call("GetDownloadFileCount", api.empty()).value == 1), "no downloader")
    downloads = client.call("GetDownloadFileList", api.empty())
    check([d.file_path for d in downloads.download_files] == ["/dav/big.bin"], f"downloads {downloads}")
    big = downloads.download_files[0]
    check(big.download_size == 3 << 20 and any(p.endswith(f"({os.getpid()})") for p in big.processes),
          f"download row {big}")
    check(client.call("GetAllTasksCount", api.empty()).download_count == 1, "download count")
check(eventually(lambda: any(i.message_type == pb.DownloadCountChanged for i in items)), "no download count item")

check(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount")
check(eventually(lambda: any(i.message_type == pb.MountPointChanged and
                             i.mount_point_change.action == pb.MountPointChange.Unmount for i in items)),
      "no unmount item")
stream.cancel()
reader.join()

kinds = [i.message_type for i in items]
mounts = [(i.mount_point_change.action, i.mount_point_change.mount_point, i.mount_point_change.status)
          for i in items if i.message_type == pb.MountPointChanged]
check(mounts == [(pb.MountPointChange.Mount, mount_dir, True), (pb.MountPointChange.Unmount, mount_dir, True)],
      f"mount items {mounts}")
first_mount = kinds.index(pb.MountPointChanged)
created = [i.file_change.source_file for i in items if i.message_type == pb.FileChanged
           and i.file_change.action == pb.FileChange.Create]
check("/dav/made" in created, f"created items {created}")
made = next(n for n, i in enumerate(items) if i.message_type == pb.FileChanged
            and i.file_change.source_file == "/dav/made")
check(first_mount < made < len(items) - 1, f"item order {kinds}")
queued = [row.key for i in items if i.message_type == pb.UploadListChanged for row in i.task_count.upload_files]
check({"/dav/a.txt", "/dav/b.txt", "/dav/c.txt"} <= set(queued), f"queue items {queued}")

# A stream opened after status updates starts with the newest one.
late = client.stub.PushMessage(api.empty(), metadata=client.metadata, timeout=30)
first = next(late)
late.cancel()
check(first.message_type in (pb.DownloadCountChanged, pb.UploadListChanged, pb.CopyTaskCountChanged)
      and first.HasField("task_count") and first.task_count.version, f"first item of a late stream: {first}")
check(client.status("PushTaskChange", api.empty(), streaming=True) == ("UNIMPLEMENTED", "not implemented"),
      f"PushTaskChange: {client.status('PushTaskChange', api.empty(), streaming=True)}")
print("transfer queue ok:", len(items), "push items")
