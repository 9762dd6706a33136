"""A backup converges: after each kind of change the files of its source
and of both destinations (the local folder LOCAL_ROOT/dst of "/local" and
SHARE/dst of the apache2 share "/dav") hold the same bytes, judged by a
sha1 manifest of each, waited for until they are equal. The source is
"/local/up/src"; both destinations held "mine.txt" before the backup, which
must stay. PHASE picks the rows run now (the test stops and starts the
share and the service between phases):

  start      the backup is added and its first copies reach both
  edits      an edit in place, a same-size file with an older time, a
             named pipe
  away       (share stopped) a delete and a rename: the local destination
             follows, the share's are kept and shown
  restarted  (service restarted, share still stopped) still kept and shown
  back       (share running) the share follows
  ancestor   the folder above the source renamed, then back
  walks      (watcher off) an edit during its copy, a delete and a folder
             rename, each found by a walk
  refused    (instead of start) the share cannot write one folder: the
             copy of its file gives up, the others converge, the status
             names it
  refused_restarted
             (service restarted) still named; then until a later copy (an
             edit, a walk) succeeds or its source is deleted
"""

import hashlib
import os
import shutil
import stat
import time

import grpc
from google.protobuf import wrappers_pb2

import tavrin_api
from tavrin_api import Client, empty, expect, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
SHARE = os.environ["SHARE"]
PHASE = os.environ["PHASE"]
SOURCE = os.path.join(LOCAL, "up", "src")
DESTINATIONS = {"local": os.path.join(LOCAL, "dst"), "dav": os.path.join(SHARE, "dst")}
THEIRS = "mine.txt"
BACKUP = pb.Backup(
    source_path="/local/up/src",
    destinations=[pb.BackupDestination(destination_path="/local/dst", is_enabled=True),
                  pb.BackupDestination(destination_path="/dav/dst", is_enabled=True)],
    is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=0,
    file_replace_rule=pb.Backup.Overwrite, file_delete_rule=pb.Delete)


def info():
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/up/src"))


def messages():
    return [m.message for m in info().messages]


def manifest(root):
    """Relative path -> sha1 of every file below `root`, without the history
    folders and the destination's own file."""
    out = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".qlmr_history"]
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative == THEIRS:
                continue
            try:
                # A named pipe is not backed up (and opening it would wait).
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as handle:
                    out[relative] = hashlib.sha1(handle.read()).hexdigest()
            except OSError:
                # The server's own temporary file, gone since it was listed.
                out[relative] = None
    return out


def wanted_at_destinations(without=()):
    wanted = manifest(SOURCE)
    for relative in without:
        wanted.pop(relative, None)
    return wanted


def converged(which, without=()):
    wanted = wanted_at_destinations(without)
    return all(manifest(DESTINATIONS[name]) == wanted for name in which)


def difference(which, without=()):
    wanted = wanted_at_destinations(without)
    out = []
    for name in which:
        got = manifest(DESTINATIONS[name])
        for path in sorted(set(wanted) | set(got)):
            if wanted.get(path) != got.get(path):
                out.append(f"{name}:{path} source {wanted.get(path)} destination {got.get(path)}")
    return out


def wait_converged(row, which=("local", "dav"), without=()):
    """Waits until the destinations in `which` hold the source's files, but
    for the relative paths in `without`."""
    deadline = time.monotonic() + 150
    while not converged(which, without):
        if time.monotonic() >= deadline:
            expect(False, f"{row}: never converged: {difference(which, without)}; status: {info()}")
        time.sleep(0.3)
    print(f"{row}: converged at {', '.join(which)}")


def wait_until(condition, what):
    tavrin_api.wait_until(condition, what, seconds=150, status=info)


def source(name):
    return os.path.join(SOURCE, name)


def write(name, data, times=None):
    path = source(name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(data)
    if times is not None:
        os.utime(path, times)


def overwrite_in_place(name, data):
    with open(source(name), "r+b") as handle:
        handle.write(data)


def theirs_kept():
    for name, root in DESTINATIONS.items():
        with open(os.path.join(root, THEIRS), "rb") as handle:
            expect(handle.read() == b"the destination's own file", f"{name}: {THEIRS} was changed")


def upload_of(key):
    listed = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return next((item for item in listed.upload_files if item.key == key or item.file_path == key), None)


def set_upload_limit(kbytes):
    client.call("SetSystemSettings", pb.SystemSettings(max_upload_speed_k_bytes_per_second=kbytes))


def restart_walk():
    client.call("BackupRestartWalkingThrough", wrappers_pb2.StringValue(value="/local/up/src"))


def pending_at_share(name):
    return any("/dav/dst/" + name in m and "pending" in m for m in messages())


def gave_up(relative, destination):
    return f"backup copy of /local/up/src/{relative} to {destination}/{relative} failed"


def named_as_given_up(relative):
    """How often the status names the copy of `relative` that gave up at
    the share (-1 while the backups are still being loaded after a start);
    the local destination's copy never gives up."""
    try:
        listed = messages()
    except grpc.RpcError as error:
        if error.code() == grpc.StatusCode.NOT_FOUND:
            return -1
        raise
    expect(gave_up(relative, "/local/dst") not in listed, f"{relative}: the local copy named as given up: {listed}")
    return listed.count(gave_up(relative, "/dav/dst"))


def refuse_at_share(refused):
    """The share's folder `shut` can be read but not written by the server."""
    os.chmod(os.path.join(DESTINATIONS["dav"], "shut"), 0o555 if refused else 0o777)


if PHASE == "start":
    client.call("BackupAdd", BACKUP)
    wait_converged("first backup")
    wait_until(lambda: info().watch_state == 1, "the watcher runs")

elif PHASE == "edits":
    # An edit in place: same size, a new time.
    time.sleep(1.1)
    overwrite_in_place("f01.txt", b"EDITED")
    wait_converged("edit in place")
    # What cp -p, tar x or rsync -a do: another file of the same size with
    # an older write time than the copy at the destination.
    old = os.stat(source("f02.txt")).st_mtime - 3600
    replacement = source("f02.txt") + ".part"
    with open(replacement, "wb") as handle:
        handle.write(b"R" * os.path.getsize(source("f02.txt")))
    os.utime(replacement, (old, old))
    os.rename(replacement, source("f02.txt"))
    wait_converged("same-size older-time replace")
    # A named pipe holds no transfer slot: the files after it are copied,
    # and the status names it once.
    os.mkfifo(source("pipe"))
    write("later.txt", b"written after the pipe")
    wait_converged("a named pipe in the source")
    wait_until(lambda: len([m for m in messages() if "/local/up/src/pipe" in m]) == 1, "the pipe named once")

elif PHASE == "away":
    os.remove(source("f05.txt"))
    os.rename(source("f06.txt"), source("f06-renamed.txt"))
    wait_converged("delete and rename, destination up", ("local",))
    wait_until(lambda: pending_at_share("f05.txt") and pending_at_share("f06.txt"),
               "the share's delete and rename kept and shown")

elif PHASE == "restarted":
    wait_until(lambda: any(s.backup.source_path == "/local/up/src"
                           for s in client.call("BackupGetAll", empty()).backup_statuses),
               "the backup loaded again")
    wait_until(lambda: pending_at_share("f05.txt") and pending_at_share("f06.txt"),
               "the share's delete and rename still kept after a restart")

elif PHASE == "back":
    wait_converged("delete and rename while the destination was down")
    wait_until(lambda: not any("pending" in m for m in messages()), "the kept changes leave the status")
    theirs_kept()

elif PHASE == "ancestor":
    os.rename(os.path.join(LOCAL, "up"), os.path.join(LOCAL, "up-away"))
    wait_until(lambda: info().walk_state == 2, "the status shows the source missing")
    os.rename(os.path.join(LOCAL, "up-away"), os.path.join(LOCAL, "up"))
    wait_until(lambda: info().walk_state != 2 and info().watch_state == 1, "the source watched again")
    write("after/new.txt", b"made once the folder was back")
    wait_converged("folder above renamed, then back")

elif PHASE == "walks":
    client.call("BackupSetFileSystemWatchEnabled", pb.BackupModifyRequest(
        source_path="/local/up/src", file_system_watch_enabled=False))
    # An edit during its copy: the share's upload is slowed so that the
    # edit lands while the copy runs; the copy's own write time is then
    # newer than the edit.
    set_upload_limit(200)
    size = os.path.getsize(source("big.bin"))
    write("big.bin", b"2" * size)
    restart_walk()
    tavrin_api.wait_until(lambda: (upload_of("/dav/dst/big.bin") or pb.UploadFileInfo()).status == "Transfer",
                          "the copy of big.bin to the share runs", seconds=150, status=info)
    overwrite_in_place("big.bin", b"3" * size)
    set_upload_limit(0)
    wait_until(lambda: upload_of("/dav/dst/big.bin") is None, "the copy of big.bin ended")
    restart_walk()
    wait_converged("edit during its copy")

    os.remove(source("f07.txt"))
    shutil.move(source("docs"), source("docs-renamed"))
    restart_walk()
    wait_converged("delete and folder rename found by a walk")
    theirs_kept()

elif PHASE == "refused":
    # Every write of the server into the share's "shut" fails (apache
    # answers 500, as for a full or read-only disk): a copy there is tried
    # again and gives up at the queue's fifth failure.
    os.makedirs(os.path.join(DESTINATIONS["dav"], "shut"))
    refuse_at_share(True)
    write("shut/first.txt", b"the share cannot take this one yet")
    client.call("BackupAdd", BACKUP)
    wait_converged("first backup", ("local",))
    wait_until(lambda: named_as_given_up("shut/first.txt") == 1, "the copy the share refused named once")
    wait_converged("the other files at the share", ("dav",), without=("shut/first.txt",))
    expect("shut/first.txt" not in manifest(DESTINATIONS["dav"]), "the refused copy reached the share")

elif PHASE == "refused_restarted":
    # Still named after a restart: the copy has not succeeded.
    wait_until(lambda: named_as_given_up("shut/first.txt") == 1, "the refused copy named again after a restart")
    expect("shut/first.txt" not in manifest(DESTINATIONS["dav"]), "the refused copy reached the share")
    # Named until it succeeds: an edit once the share takes it again.
    refuse_at_share(False)
    write("shut/first.txt", b"the share takes this one now")
    wait_converged("an edit once the share takes the folder")
    wait_until(lambda: named_as_given_up("shut/first.txt") == 0, "the copy that succeeded no longer named")

    # Again with a new file, and a walk once the share takes it.
    refuse_at_share(True)
    write("shut/second.txt", b"refused too")
    wait_until(lambda: named_as_given_up("shut/second.txt") == 1, "the second refused copy named once")
    wait_converged("the other files at the share", ("dav",), without=("shut/second.txt",))
    refuse_at_share(False)
    restart_walk()
    wait_converged("a walk once the share takes the folder")
    wait_until(lambda: named_as_given_up("shut/second.txt") == 0, "the copy the walk made no longer named")

    # A file deleted while its copy is named leaves nothing to copy.
    refuse_at_share(True)
    write("shut/third.txt", b"deleted before the share takes it")
    wait_until(lambda: named_as_given_up("shut/third.txt") == 1, "the third refused copy named once")
    os.remove(source("shut/third.txt"))
    wait_until(lambda: named_as_given_up("shut/third.txt") == 0, "the copy of a deleted file no longer named")
    refuse_at_share(False)
    wait_converged("the deleted file gone everywhere")
    theirs_kept()

print("ok")
