"""Folder backups over the API: add, status, switches, destinations,
errors for unknown sources, and a real copy of a local file made by the
housekeeper's first walk through the transfer queue."""

import json
import os
import time

import grpc
from google.protobuf import wrappers_pb2

from tavrin_api import HOME, Client, empty, expect, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]


def status(method, request):
    try:
        client.call(method, request)
        return "OK"
    except grpc.RpcError as error:
        return f"{error.code().name} {error.details()}"


def info(source):
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value=source))


def backup(**overrides):
    fields = dict(source_path="/local/src",
                  destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True)],
                  file_backup_rules=[pb.FileBackupRule(extensions="txt,md", is_enabled=True)],
                  is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=3600)
    fields.update(overrides)
    return pb.Backup(**fields)


expect(len(client.call("BackupGetAll", empty()).backup_statuses) == 0, "no backups at first")
expect(status("BackupAdd", backup()) == "OK", "add")
again = status("BackupAdd", backup(source_path="/local/src/"))
expect(again.endswith("/local/src backup already exists"), f"second add: {again}")

first = info("/local/src")
expect(first.backup.source_path == "/local/src", f"source: {first.backup.source_path}")
expect(first.backup.file_backup_rules[0].extensions == "txt,md", f"rules: {first.backup.file_backup_rules}")
expect(first.watch_state == 1, f"a local source is watched: {first.watch_state} {first.watch_message}")
missing = status("BackupGetStatus", wrappers_pb2.StringValue(value="/local/nope"))
expect(missing == "NOT_FOUND /local/nope backup not found", f"unknown source: {missing}")
for method in ["BackupRemove", "BackupRestartWalkingThrough"]:
    answer = status(method, wrappers_pb2.StringValue(value="/local/nope"))
    expect(answer == "NOT_FOUND /local/nope backup not found", f"{method}: {answer}")

# The housekeeper's first walk queues the copy; the queue makes it.
deadline = time.time() + 60
copied = os.path.join(LOCAL, "dst", "a.txt")
while time.time() < deadline and not os.path.exists(copied):
    time.sleep(0.2)
expect(os.path.exists(copied), "a.txt reached the destination")
with open(copied) as f:
    expect(f.read() == "alpha", "the copy holds the source's bytes")
expect(not os.path.exists(os.path.join(LOCAL, "dst", "b.bin")), "the rules keep b.bin out")

# Switches.
no_flag = status("BackupSetFileSystemWatchEnabled", pb.BackupModifyRequest(source_path="/local/src"))
expect(no_flag == "INVALID_ARGUMENT no valid file_system_watch_enabled", f"no flag: {no_flag}")
expect(status("BackupSetFileSystemWatchEnabled",
              pb.BackupModifyRequest(source_path="/local/src", file_system_watch_enabled=False)) == "OK", "watch off")
off = info("/local/src")
expect((off.watch_state, off.watch_message) == (3, "Backup watcher is disabled"), f"watch off: {off}")
expect(status("BackupSetEnabled", pb.BackupSetEnabledRequest(source_path="/local/src", is_enabled=False)) == "OK",
       "disable")
expect(not info("/local/src").backup.is_enabled, "disabled")

# Destinations.
extra = pb.BackupDestination(destination_path="/local/dst2", is_enabled=False)
expect(status("BackupAddDestination", pb.BackupModifyRequest(source_path="/local/src", destinations=[extra])) == "OK",
       "add destination")
paths = [d.destination_path for d in info("/local/src").backup.destinations]
expect(paths == ["/local/dst", "/local/dst2"], f"destinations: {paths}")
expect(status("BackupRemoveDestination",
              pb.BackupModifyRequest(source_path="/local/src",
                                     destinations=[pb.BackupDestination(destination_path="/local/dst")])) == "OK",
       "remove destination")
paths = [d.destination_path for d in info("/local/src").backup.destinations]
expect(paths == ["/local/dst2"], f"destinations after removal: {paths}")

# Update keeps the source and takes the rest.
expect(status("BackupUpdate", backup(file_replace_rule=pb.Backup.KeepVersion, is_enabled=False,
                                     destinations=[extra])) == "OK", "update")
updated = info("/local/src").backup
expect(updated.file_replace_rule == pb.Backup.KeepVersion, f"replace rule: {updated.file_replace_rule}")
expect(status("BackupUpdate", backup(source_path="/local/other")) == "NOT_FOUND /local/other backup not found",
       "update of an unknown source")

with open(os.path.join(HOME, "backup_config.json")) as f:
    saved = json.load(f)
expect([b["source"] for b in saved] == ["/local/src"], f"saved: {saved}")
expect(saved[0]["file_replace_rule"] == "KeepVersion", f"saved rule: {saved[0]}")

expect(status("BackupUpdateStrategies", pb.BackupModifyRequest()) == "OK", "strategies")
expect(status("BackupRemove", wrappers_pb2.StringValue(value="/local/src")) == "OK", "remove")
expect(len(client.call("BackupGetAll", empty()).backup_statuses) == 0, "no backups after removal")
with open(os.path.join(HOME, "backup_config.json")) as f:
    expect(f.read() == "[]", "the file is empty after removal")
