"""Edits of files a backup already copied reach every destination: an
append, an in-place write, a copy over the file and an editor's
save-by-rename, under the Overwrite rule and, keeping the replaced version
in ".qlmr_history", under KeepVersion; and a full walk brings a change the
watcher did not report to both destinations. LOCAL_ROOT is the folder of
the local-folder account "/local", whose "src" holds the four files named
below; SHARE is the folder the WebDAV server of "/dav" serves."""

import os
import shutil
import time

from google.protobuf import wrappers_pb2

import tavrin_api
from tavrin_api import Client, expect, file_content, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
SHARE = os.environ["SHARE"]
DESTINATIONS = [os.path.join(LOCAL, "dst"), os.path.join(SHARE, "dst")]
FILES = ["docs/append.txt", "docs/inplace.txt", "docs/copied.txt", "docs/saved.txt"]


def info():
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/src"))


def wait_until(condition, what):
    tavrin_api.wait_until(condition, what, seconds=120, status=info)


def source(name):
    return os.path.join(LOCAL, "src", name)


def everywhere(name, data):
    return all(file_content(os.path.join(dest, name)) == data for dest in DESTINATIONS)


def history(dest, name):
    """The versions kept for `name` in `dest`: their bytes, oldest first."""
    folder = os.path.join(dest, os.path.dirname(name), ".qlmr_history", os.path.basename(name))
    try:
        versions = sorted(os.listdir(folder))
    except OSError:
        return []
    return [file_content(os.path.join(folder, version)) for version in versions]


def edit(name, kind, round_mark):
    """Changes the source file `name` the way `kind` says; its new bytes."""
    path = source(name)
    old = file_content(path)
    if kind == "append":
        with open(path, "ab") as handle:
            handle.write(round_mark + b" more\n")
    elif kind == "inplace":
        # Same size: only the write time tells the new version apart.
        with open(path, "r+b") as handle:
            handle.write(round_mark.ljust(16, b"!"))
    elif kind == "copied":
        other = os.path.join(LOCAL, "other.txt")
        with open(other, "wb") as handle:
            handle.write(round_mark * 700)
        shutil.copyfile(other, path)
    else:
        temporary = path + ".swp"
        with open(temporary, "wb") as handle:
            handle.write(old.upper() + round_mark)
        os.rename(temporary, path)
    new = file_content(path)
    expect(new != old, f"{name} changed")
    return new


KINDS = ["append", "inplace", "copied", "saved"]

client.call("BackupAdd", pb.Backup(
    source_path="/local/src",
    destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True),
                  pb.BackupDestination(destination_path="/dav/dst", is_enabled=True)],
    is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=0,
    file_replace_rule=pb.Backup.Overwrite))
for name in FILES:
    wait_until(lambda: everywhere(name, file_content(source(name))), f"first copy of {name}")
wait_until(lambda: info().watch_state == 1, "the watcher runs")

# The write times the copies were compared by have whole-second steps on
# some storages: let the edits come at least a second later.
time.sleep(1.1)
new = {name: edit(name, kind, b"round1") for name, kind in zip(FILES, KINDS)}
for name in FILES:
    wait_until(lambda: everywhere(name, new[name]), f"overwrite: the new {name} at both destinations")

client.call("BackupUpdate", pb.Backup(
    source_path="/local/src",
    destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True),
                  pb.BackupDestination(destination_path="/dav/dst", is_enabled=True)],
    is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=0,
    file_replace_rule=pb.Backup.KeepVersion))
wait_until(lambda: info().watch_state == 1, "the watcher runs after the update")
time.sleep(1.1)
old = dict(new)
new = {name: edit(name, kind, b"round2") for name, kind in zip(FILES, KINDS)}
for name in FILES:
    wait_until(lambda: everywhere(name, new[name]), f"keep version: the new {name} at both destinations")
    for dest in DESTINATIONS:
        expect(history(dest, name) == [old[name]], f"keep version: {dest} keeps the old {name}: {history(dest, name)}")

# A change the watcher does not see reaches both destinations with the next
# full walk.
client.call("BackupSetFileSystemWatchEnabled", pb.BackupModifyRequest(
    source_path="/local/src", file_system_watch_enabled=False))
time.sleep(1.1)
unseen = edit(FILES[0], "append", b"round3")
client.call("BackupRestartWalkingThrough", wrappers_pb2.StringValue(value="/local/src"))
wait_until(lambda: everywhere(FILES[0], unseen), "a full walk: the unseen change at both destinations")
print("ok")
