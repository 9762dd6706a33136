"""An update whose source lookup fails changes nothing: the backup's rules,
switches and destinations stay as they were, in memory and on disk."""

import json
import os
import shutil

import grpc
from google.protobuf import wrappers_pb2

from tavrin_api import HOME, Client, expect, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]


def status(method, request):
    try:
        client.call(method, request)
        return "OK"
    except grpc.RpcError as error:
        return f"{error.code().name} {error.details()}"


def backup(**overrides):
    fields = dict(source_path="/local/src",
                  destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=False)],
                  file_backup_rules=[pb.FileBackupRule(extensions="txt", is_enabled=True)],
                  is_enabled=True, file_system_watch_enabled=False, walking_through_interval_secs=3600)
    fields.update(overrides)
    return pb.Backup(**fields)


expect(status("BackupAdd", backup()) == "OK", "add")
before = client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/src")).backup
shutil.rmtree(os.path.join(LOCAL, "src"))

# Switching the watcher on must resolve the source, which is gone.
answer = status("BackupUpdate", backup(file_system_watch_enabled=True, file_replace_rule=pb.Backup.KeepVersion,
                                       walking_through_interval_secs=60,
                                       file_backup_rules=[pb.FileBackupRule(extensions="md", is_enabled=True)],
                                       destinations=[pb.BackupDestination(destination_path="/local/other",
                                                                          is_enabled=False)]))
expect(answer.startswith("NOT_FOUND"), f"update of a vanished source: {answer}")
after = client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/src")).backup
expect(after == before, f"the failed update changed the backup:\nbefore {before}\nafter {after}")

# Nothing was saved either.
with open(os.path.join(HOME, "backup_config.json")) as f:
    saved = json.load(f)
expect(saved[0]["file_replace_rule"] != "KeepVersion", f"saved rule: {saved[0]}")
expect([d["path"] for d in saved[0]["destinations"]] == ["/local/dst"], f"saved destinations: {saved[0]}")
