"""A backup's source folder renamed over WebDAV: the destination keeps
every backed-up file, the backup's settings stay, and its status turns to
Error with a message naming the vanished source. A file deleted
below the source still goes at the destination. LOCAL_ROOT is the folder
of the local-folder account "/local", whose "src" holds a.txt and b.txt."""

import base64
import json
import os

from google.protobuf import wrappers_pb2

from tavrin_api import DEVICE_TOKEN, HOME, Client, expect, http_request, pb, wait_until

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
auth = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()


def info():
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/src"))


client.call("BackupAdd", pb.Backup(
    source_path="/local/src",
    destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True)],
    is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=3600,
    file_delete_rule=pb.Delete))
copied = os.path.join(LOCAL, "dst", "a.txt")
below = os.path.join(LOCAL, "dst", "b.txt")
wait_until(lambda: os.path.exists(copied) and os.path.exists(below), "the files reached the destination")

# A file below the source root still follows the delete rule.
status, _, body = http_request("DELETE", "/dav/local/src/b.txt", {"Authorization": auth})
expect(status in (200, 204), f"DELETE answered {status} {body!r}")
wait_until(lambda: not os.path.exists(below), "b.txt left the destination")
with open(os.path.join(HOME, "backup_config.json")) as f:
    saved_before = json.load(f)

status, _, body = http_request("MOVE", "/dav/local/src", {
    "Authorization": auth, "Destination": "/dav/local/src-renamed"})
expect(status == 201, f"MOVE answered {status} {body!r}")
expect(os.path.exists(os.path.join(LOCAL, "src-renamed", "a.txt")), "the source moved")

wait_until(lambda: info().walk_state == 2, f"the backup's status after the move: {info()}")
after = info()
expect("/local/src" in after.walk_message, f"the status names the source: {after.walk_message}")
expect(any("/local/src" in m.message for m in after.messages),
       f"an error names the source: {list(after.messages)}")
with open(copied) as f:
    expect(f.read() == "alpha", "the destination keeps the backed-up file")
expect(after.backup.source_path == "/local/src", f"source: {after.backup.source_path}")
expect([d.destination_path for d in after.backup.destinations] == ["/local/dst"],
       f"destinations: {after.backup.destinations}")
with open(os.path.join(HOME, "backup_config.json")) as f:
    expect(json.load(f) == saved_before, "the saved settings changed")
print("source move ok")
