"""What a client writes is what it lists. One table of names that Linux
programs and sync clients make, written through each front door (the drive
under MOUNT_DIR, /dav, the API) into a local-folder account (LOCAL_ROOT) and
a WebDAV account (the apache2 share SHARE): each cell is listed exactly as
written, with the bytes stored under that name, or refused (EINVAL, 400,
INVALID_ARGUMENT) with nothing listed in its place; never a success listed
under another name. Then rclone sync and rsync -a --delete, each run twice,
where the second run transfers and deletes nothing, and a folder written by
the earlier mapping ("a：b", "notes") synced again with "a:b" and "notes.":
no twin, the old files replaced."""

import base64
import errno
import http.client
import os
import subprocess
import time
import urllib.parse
import xml.etree.ElementTree as ET

from tavrin_api import Client, PORT, device_token, expect, pb, wait_until

client = Client()
LOCAL_ROOT = os.environ["LOCAL_ROOT"]
SHARE = os.environ["SHARE"]
MOUNT = os.environ["MOUNT_DIR"]
WORK = os.environ["WORK_DIR"]
DISK = {"local": LOCAL_ROOT, "dav": SHARE}

NAMES = ["notes.", "sp ", " ", "...", "[empty]", "a:b", "a\uff1ab", "q?", "x\ny", "n" * 255, "n" * 256]
# Where names are not kept as written (the WebDAV account), only the names
# that the Windows-compatible form leaves alone are held.
HELD = {
    "local": set(NAMES) - {"n" * 256},
    "dav": {"[empty]", "a\uff1ab", "n" * 255},
}
REFUSED = {"drive": {errno.EINVAL}, "dav": {400}, "api": {"INVALID_ARGUMENT"}}
# The drive may answer a name over 255 bytes as Linux file systems do.
REFUSED_LONG = {"drive": {errno.EINVAL, errno.ENAMETOOLONG}, "dav": {400}, "api": {"INVALID_ARGUMENT"}}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)


def settled(condition, seconds):
    """Whether `condition` came to hold within `seconds` (polled)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.2)
    return True


def auth():
    return {"Authorization": "Basic " + base64.b64encode(f"user:{device_token()}".encode()).decode()}


def dav_request(method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    connection.request(method, "/dav/" + urllib.parse.quote(path), body=body, headers={**auth(), **(headers or {})})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def dav_listing(folder):
    status, data = dav_request("PROPFIND", folder + "/", headers={"Depth": "1"})
    expect(status == 207, f"PROPFIND {folder}: {status}")
    names = set()
    for href in ET.fromstring(data).iter("{DAV:}href"):
        path = urllib.parse.unquote(href.text).rstrip("/")
        if path != "/dav/" + folder:
            names.add(path.rsplit("/", 1)[1])
    return names


def listings(account, folder):
    """The names of the folder as the drive, /dav and the API list them."""
    return {
        "drive": set(os.listdir(os.path.join(MOUNT, account, folder))),
        "dav": dav_listing(f"{account}/{folder}"),
        "api": set(client.listed_names(f"/{account}/{folder}")),
    }


def write(door, account, folder, name, content):
    """None on success, else the door's refusal (errno, status, code name)."""
    if door == "drive":
        try:
            with open(os.path.join(MOUNT, account, folder, name), "wb") as handle:
                handle.write(content)
            return None
        except OSError as failure:
            return failure.errno
    if door == "dav":
        status, _ = dav_request("PUT", f"{account}/{folder}/{name}", body=content)
        return None if status in (201, 204) else status
    try:
        fh = client.call("CreateFile", pb.CreateFileRequest(parent_path=f"/{account}/{folder}", file_name=name)).value
        client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(content),
                                                       buffer=content, close_file=True))
        return None
    except Exception as failure:  # grpc.RpcError
        return failure.code().name


def stored(account, folder, name):
    try:
        with open(os.path.join(DISK[account], folder, name), "rb") as handle:
            return handle.read()
    except OSError:
        return None


added = client.call("AddMountPoint", pb.MountOption(mount_point=MOUNT, source_dir="/", name="m"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.isdir(os.path.join(MOUNT, "local")) and os.path.isdir(os.path.join(MOUNT, "dav")),
           "the mount shows both accounts")

# ---- the table: name x front door x account ---------------------------------------
for account in ["local", "dav"]:
    for door in ["drive", "dav", "api"]:
        folder = "t-" + door
        os.mkdir(os.path.join(MOUNT, account, folder))
        for name in NAMES:
            label = f"{door} door, {account} account, {name[:20]!r}{'...' if len(name) > 20 else ''}"
            before = listings(account, folder)
            content = f"{door} {name}".encode()
            refusal = write(door, account, folder, name, content)
            if name in HELD[account]:
                check(refusal is None, f"{label}: held as written, yet refused with {refusal}")
                if refusal is None:
                    wait_until(lambda: stored(account, folder, name) == content, f"{label}: stored as written",
                               seconds=90)
            else:
                allowed = REFUSED_LONG[door] if len(name) > 255 else REFUSED[door]
                check(refusal in allowed, f"{label}: refused with {allowed}, got {refusal}")
            after = listings(account, folder)
            for shown_by, names in after.items():
                new = names - before[shown_by]
                want = {name} if refusal is None else set()
                check(new == want, f"{label}: {shown_by} lists {sorted(new)} new, wants {sorted(want)}")
        disk = set(os.listdir(os.path.join(DISK[account], folder)))
        check(disk == HELD[account], f"{door} door, {account} account: the disk holds {sorted(disk)}")


# ---- sync clients, each run twice -----------------------------------------------------
def make_source(path, names):
    os.makedirs(path, exist_ok=True)
    for name in names:
        with open(os.path.join(path, name), "wb") as handle:
            handle.write(f"source {name}".encode())


def rclone(source, target):
    obscured = subprocess.run(["rclone", "obscure", device_token()], capture_output=True, text=True).stdout.strip()
    env = dict(os.environ, RCLONE_CONFIG_TV_TYPE="webdav", RCLONE_CONFIG_TV_VENDOR="other",
               RCLONE_CONFIG_TV_URL=f"http://127.0.0.1:{PORT}/dav", RCLONE_CONFIG_TV_USER="any",
               RCLONE_CONFIG_TV_PASS=obscured, RCLONE_CONFIG_TV_ENCODING="Slash")
    done = subprocess.run(["rclone", "sync", "--config", "/dev/null", "-v", "--retries", "1", source, "tv:" + target],
                          env=env, capture_output=True, text=True, timeout=600)
    return done.returncode, done.stderr


def rclone_changes(log):
    return [line for line in log.splitlines() if ": Copied" in line or ": Deleted" in line]


def rsync(source, target):
    done = subprocess.run(["rsync", "-a", "--delete", "--itemize-changes", source + "/", target + "/"],
                          capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


SOURCE = os.path.join(WORK, "source")
make_source(SOURCE, [name for name in NAMES if len(name) <= 255])
for account in ["local", "dav"]:
    for client_name in ["rclone", "rsync"]:
        folder = f"sync-{client_name}"
        os.mkdir(os.path.join(MOUNT, account, folder))
        runs = []
        for _ in range(2):
            if client_name == "rclone":
                code, log = rclone(SOURCE, f"{account}/{folder}")
                runs.append((code, rclone_changes(log), log))
            else:
                code, log = rsync(SOURCE, os.path.join(MOUNT, account, folder))
                runs.append((code, [line for line in log.splitlines() if line.strip()], log))
        label = f"{client_name} into {account}"
        settled(lambda: set(os.listdir(os.path.join(DISK[account], folder))) >= HELD[account], 120)
        disk = set(os.listdir(os.path.join(DISK[account], folder)))
        check(disk == HELD[account], f"{label}: the disk holds {sorted(disk)}")
        for name in HELD[account]:
            check(stored(account, folder, name) == f"source {name}".encode(), f"{label}: {name!r} holds its bytes")
        if account == "local":
            check(runs[0][0] == 0, f"{label}: the first run succeeds: {runs[0][2]}")
            check(runs[1][0] == 0 and not runs[1][1],
                  f"{label}: the second run changes nothing: {runs[1][1]} {runs[1][2]}")
        else:
            # The names the account cannot hold are refused on each run;
            # nothing is ever deleted and the held ones are not sent again.
            deleted = [line for code, changes, log in runs for line in changes if "Deleted" in line or
                       line.startswith("*deleting")]
            check(not deleted, f"{label}: nothing is deleted: {deleted}")
            # (The account's server keeps no modification times, so rsync
            # sends the held files' content again: ">f..t".)
            held = {name.replace("\n", "\\#012") for name in HELD[account]}
            again = [line for line in runs[1][1] if ("Copied" in line or line.startswith(">f+"))
                     and any(line.endswith(" " + name) or line.endswith(": " + name + ": Copied (new)")
                             for name in held)]
            check(not again, f"{label}: the held names are not sent anew: {again}")

# ---- a folder written by the earlier mapping -------------------------------------------
OLD = {"a\uff1ab": b"old a", "notes": b"old notes"}
NEW = {"a:b": b"new a", "notes.": b"new notes"}
for client_name in ["rclone", "rsync"]:
    folder = f"old-{client_name}"
    os.makedirs(os.path.join(LOCAL_ROOT, folder))
    for name, content in OLD.items():
        with open(os.path.join(LOCAL_ROOT, folder, name), "wb") as handle:
            handle.write(content)
    source = os.path.join(WORK, f"new-{client_name}")
    os.makedirs(source)
    for name, content in NEW.items():
        with open(os.path.join(source, name), "wb") as handle:
            handle.write(content)
    # The first run may find the old files gone by the time it deletes them
    # (each went once its new file was whole); the second finds all settled.
    for _ in range(2):
        if client_name == "rclone":
            code, log = rclone(source, f"local/{folder}")
        else:
            code, log = rsync(source, os.path.join(MOUNT, "local", folder))
    check(code == 0, f"{client_name} over the old folder, second run: {log}")
    held = {name: stored("local", folder, name) for name in os.listdir(os.path.join(LOCAL_ROOT, folder))}
    check(held == NEW, f"{client_name} over the old folder: no twin, the old files replaced: {held}")

expect(not failures, f"{len(failures)} cells failed")
print("names as written: every cell sound")
