"""A backup destination that cannot be reached for a while catches up by
itself once it answers again. PHASE "start": a backup of "/local/src" to
"/local/dst" and "/dav/dst" (the WebDAV server of SHARE) with a watched
source and no walk interval, whose first copies reach both; "away" (the
server is stopped): new files in a new folder reach the local destination
and the WebDAV one's failure is in the backup's messages; "back" (the
server runs again): the new files reach the WebDAV destination without
any call. LOCAL_ROOT is the folder of the local-folder account "/local"."""

import os

from google.protobuf import wrappers_pb2

import tavrin_api
from tavrin_api import Client, expect, file_content, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
SHARE = os.environ["SHARE"]
PHASE = os.environ["PHASE"]
NEW = [f"new/n{i}.txt" for i in range(5)]


def info():
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/src"))


def wait_until(condition, what):
    tavrin_api.wait_until(condition, what, seconds=120, status=info)


def at(root, name, data):
    return file_content(os.path.join(root, "dst", name)) == data


if PHASE == "start":
    client.call("BackupAdd", pb.Backup(
        source_path="/local/src",
        destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True),
                      pb.BackupDestination(destination_path="/dav/dst", is_enabled=True)],
        is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=0))
    wait_until(lambda: at(LOCAL, "a.txt", b"alpha") and at(SHARE, "a.txt", b"alpha"), "the first copies")
    wait_until(lambda: info().watch_state == 1, "the watcher runs")
elif PHASE == "away":
    os.makedirs(os.path.join(LOCAL, "src", "new"))
    for name in NEW:
        with open(os.path.join(LOCAL, "src", name), "wb") as handle:
            handle.write(name.encode())
    wait_until(lambda: all(at(LOCAL, name, name.encode()) for name in NEW), "the new files at the local destination")
    wait_until(lambda: any("/dav/dst" in m.message for m in info().messages), "the failure in the messages")
else:
    wait_until(lambda: all(at(SHARE, name, name.encode()) for name in NEW), "the new files at the WebDAV destination")
print("ok")
