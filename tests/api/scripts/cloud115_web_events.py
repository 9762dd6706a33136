"""A saved 115 web account at "/115" whose folder the directory cache holds
(hello.bin and docs) and whose activity host reports: newdir made, f.txt put
into it, docs renamed to documents, hello.bin deleted.

PHASE=sync: one SyncFileChangesFromCloud applies them (2 created, 1 deleted,
1 renamed) and the folder lists the cloud's state; a second within the
minute is refused; the listener starts and stops and the account listing
reports it.
PHASE=mount: ls through a mount of "/" shows the same."""

import os
import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def names(path):
    return sorted(item.name for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path=path))
                  for item in reply.cloud_files)


def listener_running():
    apis = client.call("GetAllCloudApis", api.empty()).cloud_apis
    return [item.is_event_listener_running for item in apis if item.name == "115"]


phase = os.environ["PHASE"]
if phase == "sync":
    check(names("/115") == ["docs", "hello.bin"], f"the cached folder lists {names('/115')}")
    counts = client.call("SyncFileChangesFromCloud", pb.FileRequest(path="/115/docs"))
    got = (counts.created_count, counts.deleted_count, counts.renamed_count)
    check(got == (2, 1, 1), f"sync counts {got}")
    check(names("/115") == ["documents", "newdir"], f"after the sync /115 lists {names('/115')}")
    check(names("/115/newdir") == ["f.txt"], f"after the sync /115/newdir lists {names('/115/newdir')}")
    code, text = client.status("SyncFileChangesFromCloud", pb.FileRequest(path="/115"))
    check(code == "UNAVAILABLE" and text.startswith("will be available in ") and text.endswith(" secs"),
          f"a second sync answered {code} {text!r}")

    check(listener_running() == [False], f"listener before the start: {listener_running()}")
    client.call("StartCloudEventListener", pb.FileRequest(path="/115"))
    check(listener_running() == [True], f"listener after the start: {listener_running()}")
    client.call("StopCloudEventListener", pb.FileRequest(path="/115"))
    check(listener_running() == [False], f"listener after the stop: {listener_running()}")
elif phase == "mount":
    mount_dir = os.environ["MOUNT_DIR"]
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
    check(added.success, f"AddMountPoint: {added}")
    folder = os.path.join(mount_dir, "115")
    check(sorted(os.listdir(folder)) == ["documents", "newdir"], f"ls {folder}: {os.listdir(folder)}")
    check(os.listdir(os.path.join(folder, "newdir")) == ["f.txt"], "ls newdir")
    check(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount")
else:
    sys.exit(f"unknown phase {phase}")
print("ok")
