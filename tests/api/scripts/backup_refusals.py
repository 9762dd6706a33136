"""What a backup may be set to, and what its status says: a destination
equal to or inside its source, or holding it, is refused with status 3 by
BackupAdd, BackupUpdate and BackupAddDestination, also where only the real
disk paths show it (the account "/inner" is a folder inside the source on
disk); a backup added with nothing but its paths says in its status what
keeps it from copying until that changes. LOCAL_ROOT is the folder of the
local-folder account "/local", holding "up/src" and "other"."""

import os

from google.protobuf import wrappers_pb2

from tavrin_api import Client, empty, expect, pb, wait_until

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]


def backup(source, *destinations, enabled=True):
    return pb.Backup(
        source_path=source,
        destinations=[pb.BackupDestination(destination_path=d, is_enabled=True) for d in destinations],
        is_enabled=enabled, file_system_watch_enabled=True, walking_through_interval_secs=0)


def info(source):
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value=source))


def modify(source, *destinations):
    return pb.BackupModifyRequest(
        source_path=source,
        destinations=[pb.BackupDestination(destination_path=d, is_enabled=True) for d in destinations])


REFUSED = [
    ("the source itself", "/local/up/src"),
    ("a folder inside the source", "/local/up/src/backup"),
    ("a new folder deep inside the source", "/local/up/src/a/b/c"),
    ("a folder holding the source", "/local/up"),
    ("the root holding the source", "/local"),
    ("a folder inside the source on disk only", "/inner/copies"),
    ("a folder holding the source on disk only", "/above"),
]

for what, destination in REFUSED:
    code, details = client.status("BackupAdd", backup("/local/up/src", "/local/dst", destination))
    expect(code == "INVALID_ARGUMENT", f"BackupAdd to {what}: {code} {details}")
    expect(not client.call("BackupGetAll", empty()).backup_statuses, f"BackupAdd to {what} added nothing")
    print(f"BackupAdd to {what}: refused")
expect(not os.path.exists(os.path.join(LOCAL, "up", "src", "backup")), "a refused add made no folder")
# The same on a WebDAV account, where only the tree's paths can tell.
for what, source, destination in [("the source itself", "/dav/src", "/dav/src"),
                                  ("a folder inside the source", "/dav/src", "/dav/src/backup"),
                                  ("a folder holding the source", "/dav/src/inner", "/dav")]:
    code, details = client.status("BackupAdd", backup(source, destination))
    expect(code == "INVALID_ARGUMENT", f"BackupAdd of {source} to WebDAV {what}: {code} {details}")
    print(f"BackupAdd to WebDAV {what}: refused")

client.call("BackupAdd", backup("/local/up/src", "/local/dst"))
for what, destination in REFUSED:
    code, details = client.status("BackupAddDestination", modify("/local/up/src", destination))
    expect(code == "INVALID_ARGUMENT", f"BackupAddDestination of {what}: {code} {details}")
    code, details = client.status("BackupUpdate", backup("/local/up/src", "/local/dst", destination))
    expect(code == "INVALID_ARGUMENT", f"BackupUpdate to {what}: {code} {details}")
    print(f"BackupAddDestination and BackupUpdate to {what}: refused")
kept = [d.destination_path for d in info("/local/up/src").backup.destinations]
expect(kept == ["/local/dst"], f"the refused changes left the destinations alone: {kept}")
wait_until(lambda: os.path.exists(os.path.join(LOCAL, "dst", "a.txt")), "the backup still copies")

# The fields a first try sends: the backup, its destination and the
# watcher are all off, and the status says so until each is switched on.
client.call("BackupAdd", pb.Backup(source_path="/local/other",
                                   destinations=[pb.BackupDestination(destination_path="/local/other-copy")]))


def said(*words):
    """The texts of both status calls that hold all `words`."""
    texts = [m.message for m in info("/local/other").messages]
    listed = [s for s in client.call("BackupGetAll", empty()).backup_statuses if s.backup.source_path == "/local/other"]
    expect(len(listed) == 1 and [m.message for m in listed[0].messages] == texts,
           f"BackupGetAll shows the same messages: {listed}")
    return [text for text in texts if all(word in text for word in words)]


expect(said("Backup is disabled"), f"disabled backup: {[m.message for m in info('/local/other').messages]}")
expect(said("No destination is enabled"), "no enabled destination")
expect(said("watcher is disabled"), "watcher off")
client.call("BackupSetEnabled", pb.BackupSetEnabledRequest(source_path="/local/other", is_enabled=True))
expect(not said("Backup is disabled") and said("No destination is enabled"), "enabling the backup")
client.call("BackupUpdate", pb.Backup(
    source_path="/local/other", is_enabled=True, file_system_watch_enabled=True,
    destinations=[pb.BackupDestination(destination_path="/local/other-copy", is_enabled=True)]))
wait_until(lambda: not said("disabled") and not said("No destination"), "every switch on: nothing said")
wait_until(lambda: os.path.exists(os.path.join(LOCAL, "other-copy", "o.txt")), "the backup copies once on")
print("ok")
