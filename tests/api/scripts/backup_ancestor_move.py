"""A folder above a backup's source renamed over WebDAV takes the source
with it: the backup's status turns to Error with a message naming the
source, as for the source itself, and the destination keeps every file.
LOCAL_ROOT is the folder of the local-folder account "/local", whose
"up/src" holds a.txt."""

import base64
import os

from google.protobuf import wrappers_pb2

from tavrin_api import DEVICE_TOKEN, Client, expect, http_request, pb, wait_until

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
auth = "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()


def info():
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/up/src"))


client.call("BackupAdd", pb.Backup(
    source_path="/local/up/src",
    destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True)],
    is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=3600,
    file_delete_rule=pb.Delete))
copied = os.path.join(LOCAL, "dst", "a.txt")
wait_until(lambda: os.path.exists(copied), "the file reached the destination")
wait_until(lambda: info().walk_state != 1, f"the backup's first walk: {info()}")

status, _, body = http_request("MOVE", "/dav/local/up", {
    "Authorization": auth, "Destination": "/dav/local/up-renamed"})
expect(status == 201, f"MOVE answered {status} {body!r}")
expect(os.path.exists(os.path.join(LOCAL, "up-renamed", "src", "a.txt")), "the folder moved")

wait_until(lambda: info().walk_state == 2, f"the backup's status after the move: {info()}")
after = info()
expect("/local/up/src" in after.walk_message, f"the status names the source: {after.walk_message}")
with open(copied) as f:
    expect(f.read() == "alpha", "the destination keeps the backed-up file")
expect(after.backup.source_path == "/local/up/src", f"source: {after.backup.source_path}")
print("ancestor move ok")
