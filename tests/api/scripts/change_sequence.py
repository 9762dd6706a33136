"""One seeded random sequence of changes to one account's tree, made in turn
through a FUSE mount of the account and through the "/dav" share: create,
overwrite, append, rename over another file, move to another folder,
delete. After every CHECK_EVERY steps (and at the end) the tree is compared
with a model of it (a map of path to bytes) three ways: through the mount,
through "/dav" and on the account's disk (DISK). A reader beside the
sequence re-reads an unchanged file through the mount the whole time.

ACCOUNT is the account's folder ("/local"), DISK the folder that holds its
files, MOUNT_DIR an empty folder for the mount, SEED and STEPS the sequence,
OPS the operations it draws from (comma-separated names of OPERATIONS
below). A failure names the seed and the step; the model's and each view's
difference are printed. The disk is given time to catch up with the model,
bounded: a WebDAV account's uploads follow their files' close."""

import base64
import hashlib
import http.client
import os
import random
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

from file_change_checks import check, wait_until
from tavrin_api import DEVICE_TOKEN, PORT, Client, pb

ACCOUNT = os.environ["ACCOUNT"]
DISK = os.environ["DISK"]
MOUNT_DIR = os.environ["MOUNT_DIR"]
SEED = int(os.environ["SEED"])
STEPS = int(os.environ["STEPS"])
CHECK_EVERY = int(os.environ.get("CHECK_EVERY", "25"))
FOLDERS = ["seq", "seq/one", "seq/two"]
NAMES = [f"f{i}.bin" for i in range(6)]
STABLE = "stable.bin"
DAV_AUTH = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}

client = Client()
rng = random.Random(SEED)
model = {}


class Refused(Exception):
    """A /dav request answered otherwise than the change it asked for."""


def expect_dav(method, relative, statuses, headers=None, body=None):
    status, data = dav(method, relative, headers, body)
    if status not in statuses:
        raise Refused(f"{method} {relative} {headers or ''}: {status}")
    return data


def fail(step, what):
    print(f"seed {SEED}, step {step}: {what}", file=sys.stderr)
    sys.exit(1)


def dav(method, relative, headers=None, body=None):
    """A /dav request on a path of the account: (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    path = "/dav" + urllib.parse.quote(ACCOUNT + "/" + relative)
    connection.request(method, path, body=body, headers=dict(DAV_AUTH, **(headers or {})))
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def dav_url(relative):
    return f"http://127.0.0.1:{PORT}/dav" + urllib.parse.quote(ACCOUNT + "/" + relative)


def on_drive(relative):
    return os.path.join(MOUNT_DIR, relative)


def content(step):
    size = rng.choice([0, 1, 100, 4096, 5000, 70000, 300000])
    seed = hashlib.sha256(f"{SEED}-{step}".encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


# ---- the operations: each picks its operands from the model, changes the
# tree through one door and the model alike and tells what it did, or
# answers None when the model offers it nothing to do ----

def create(step, door):
    free = [f"{folder}/{name}" for folder in FOLDERS for name in NAMES if f"{folder}/{name}" not in model]
    if not free:
        return None
    path, data = rng.choice(free), content(step)
    if door == "drive":
        with open(on_drive(path), "xb") as handle:
            handle.write(data)
    else:
        expect_dav("PUT", path, (201,), body=data)
    model[path] = data
    return f"create {path} ({len(data)} bytes)"


def overwrite(step, door):
    if not model:
        return None
    path, data = rng.choice(sorted(model)), content(step)
    if door == "drive":
        with open(on_drive(path), "wb") as handle:
            handle.write(data)
    else:
        expect_dav("PUT", path, (200, 201, 204), body=data)
    model[path] = data
    return f"overwrite {path} ({len(data)} bytes)"


def append(step, door):
    if not model:
        return None
    path, data = rng.choice(sorted(model)), content(step)[:5000]
    if door == "drive":
        with open(on_drive(path), "ab") as handle:
            handle.write(data)
    else:
        old = expect_dav("GET", path, (200,))
        expect_dav("PUT", path, (200, 201, 204), body=old + data)
    model[path] += data
    return f"append {len(data)} bytes to {path}"


def replace(source, target, door):
    if door == "drive":
        os.replace(on_drive(source), on_drive(target))
    else:
        expect_dav("MOVE", source, (201, 204), {"Destination": dav_url(target), "Overwrite": "T"})
    model[target] = model.pop(source)
    return f"rename {source} over {target}"


def rename_over(step, door):
    """Over another file of its folder."""
    pairs = [(a, b) for a in sorted(model) for b in sorted(model)
             if a != b and a.rsplit("/", 1)[0] == b.rsplit("/", 1)[0]]
    return replace(*rng.choice(pairs), door) if pairs else None


def rename_over_across(step, door):
    """Over a file of another folder."""
    pairs = [(a, b) for a in sorted(model) for b in sorted(model) if a.rsplit("/", 1)[0] != b.rsplit("/", 1)[0]]
    return replace(*rng.choice(pairs), door) if pairs else None


def move_to(source, target, door):
    if door == "drive":
        os.rename(on_drive(source), on_drive(target))
    else:
        expect_dav("MOVE", source, (201,), {"Destination": dav_url(target), "Overwrite": "F"})
    model[target] = model.pop(source)
    return f"move {source} to {target}"


def move(step, door):
    """Into another folder under the same name."""
    if not model:
        return None
    source = rng.choice(sorted(model))
    here, name = source.rsplit("/", 1)
    free = [f"{folder}/{name}" for folder in FOLDERS if folder != here and f"{folder}/{name}" not in model]
    return move_to(source, rng.choice(free), door) if free else None


def move_renamed(step, door):
    """Into another folder under another name."""
    if not model:
        return None
    source = rng.choice(sorted(model))
    here, name = source.rsplit("/", 1)
    free = [f"{folder}/{other}" for folder in FOLDERS if folder != here for other in NAMES
            if other != name and f"{folder}/{other}" not in model]
    return move_to(source, rng.choice(free), door) if free else None


def delete(step, door):
    if not model:
        return None
    path = rng.choice(sorted(model))
    if door == "drive":
        os.unlink(on_drive(path))
    else:
        expect_dav("DELETE", path, (204,))
    del model[path]
    return f"delete {path}"


OPERATIONS = {"create": create, "overwrite": overwrite, "append": append, "rename_over": rename_over,
              "rename_over_across": rename_over_across, "move": move, "move_renamed": move_renamed,
              "delete": delete}


# ---- the three views ----

def drive_view():
    found = {}
    for folder, _, names in os.walk(on_drive("seq")):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, MOUNT_DIR)] = handle.read()
    return found


def disk_view():
    """A file that goes between the walk and its read is an upload being
    put in place: left out, so that the wait for the disk looks again."""
    found = {}
    for folder, _, names in os.walk(os.path.join(DISK, "seq")):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as handle:
                    found[os.path.relpath(path, DISK)] = handle.read()
            except FileNotFoundError:
                continue
    return found


def dav_view():
    found = {}
    pending = ["seq/"]
    prefix = "/dav" + urllib.parse.quote(ACCOUNT + "/")
    while pending:
        folder = pending.pop()
        status, body = dav("PROPFIND", folder, {"Depth": "1"})
        if status != 207:
            raise RuntimeError(f"PROPFIND {folder}: {status}")
        for response in ET.fromstring(body).iter("{DAV:}response"):
            href = urllib.parse.unquote(urllib.parse.urlparse(response.findtext("{DAV:}href")).path)
            relative = href[len(urllib.parse.unquote(prefix)):]
            if relative.rstrip("/") == folder.rstrip("/"):
                continue
            if response.find(".//{DAV:}collection") is not None:
                pending.append(relative.rstrip("/") + "/")
                continue
            status, data = dav("GET", relative)
            if status != 200:
                raise RuntimeError(f"GET {relative}: {status}")
            found[relative] = data
    return found


def differences(view):
    lines = []
    for path in sorted(set(model) | set(view)):
        if path not in view:
            lines.append(f"  {path}: missing ({len(model[path])} bytes in the model)")
        elif path not in model:
            lines.append(f"  {path}: not in the model ({len(view[path])} bytes)")
        elif view[path] != model[path]:
            lines.append(f"  {path}: {len(view[path])} bytes, {len(model[path])} in the model, other bytes")
    return lines


def compare(step):
    """The mount and /dav show the model at once; the disk once the uploads
    have reached it (a WebDAV account's come after their files' close)."""
    for name, view in (("the mount", drive_view), ("/dav", dav_view)):
        lines = differences(view())
        if lines:
            fail(step, f"{name} differs from the model:\n" + "\n".join(lines) + "\nthe steps before:\n" +
                 "\n".join(log[-CHECK_EVERY - 5:]))
    deadline = time.monotonic() + 120
    lines = differences(disk_view())
    while lines and time.monotonic() < deadline:
        time.sleep(0.2)
        lines = differences(disk_view())
    if lines:
        fail(step, "the disk differs from the model:\n" + "\n".join(lines) + "\nthe steps before:\n" +
             "\n".join(log[-CHECK_EVERY - 5:]))


# ---- the reader beside it ----

stable_data = os.urandom(200000)
reader_errors = []
reader_reads = [0]
stop_reading = threading.Event()


def read_stable():
    while not stop_reading.is_set():
        try:
            with open(on_drive(STABLE), "rb") as handle:
                data = handle.read()
            if data != stable_data:
                reader_errors.append(f"{len(data)} bytes, other than written")
        except OSError as error:
            reader_errors.append(str(error))
        reader_reads[0] += 1


added = client.call("AddMountPoint", pb.MountOption(mount_point=MOUNT_DIR, source_dir=ACCOUNT, name="seq"))
check(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.ismount(MOUNT_DIR), "the mount comes up")
for folder in FOLDERS:
    os.mkdir(on_drive(folder))
with open(on_drive(STABLE), "wb") as handle:
    handle.write(stable_data)

operations = [OPERATIONS[name] for name in os.environ["OPS"].split(",")]
reader = threading.Thread(target=read_stable, daemon=True)
reader.start()
log = []
for step in range(STEPS):
    door = "drive" if step % 2 == 0 else "dav"
    done = None
    for _ in range(10):
        operation = rng.choice(operations)
        try:
            done = operation(step, door)
        except (OSError, Refused) as error:
            fail(step, f"{operation.__name__} through the {door}: {error}\nthe steps before:\n" + "\n".join(log[-CHECK_EVERY - 5:]))
        if done is not None:
            break
    if done is None:
        continue
    log.append(f"{step} {door}: {done}")
    if (step + 1) % CHECK_EVERY == 0:
        compare(step)
compare(STEPS)
stop_reading.set()
reader.join(timeout=120)
check(not reader_errors, f"seed {SEED}: the reader of an unchanged file got {len(reader_errors)} faults of "
                         f"{reader_reads[0]} reads: {reader_errors[:5]}")
print(f"ok: seed {SEED}, {len(log)} changes, {len(model)} files, {reader_reads[0]} reads beside")
