"""Backslashes and long paths on the local-folder account "/local" (disk
folder DISK), through the API, "/static", "/dav" and a drive of the account
mounted at MOUNT_DIR.

A backslash is part of a name wherever a path is split: the API and
"/static" reach the disk's `dir/back\\slash` and `dir/bs\\dir` as the drive
and "/dav" do, and "\\" no longer stands for "/".

A path is refused before anything is made when its disk path (the account's
folder plus the path below it) is longer than PATH_MAX - 1 bytes: 414 on
"/dav", ENAMETOOLONG on the drive, INVALID_ARGUMENT on the API; a name
longer than 255 bytes is refused the same way (400 on "/dav"). A folder that
another program made past that length answers the same when a later step
meets it. Every refused row leaves nothing on the disk."""

import base64
import errno
import http.client
import os
import urllib.parse

from tavrin_api import DEVICE_TOKEN, PORT, Client, expect, pb, wait_until

DISK = os.environ["DISK"]
MOUNT_DIR = os.environ["MOUNT_DIR"]
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")
DAV_AUTH = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}

client = Client()
failures = []


def row(name, got, wanted):
    if got != wanted:
        failures.append(f"{name}: got {got!r}, wanted {wanted!r}")


def request(method, path, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, data


def dav(method, relative, headers=None, body=None):
    """A /dav request on a path below "/local": (status, body)."""
    return request(method, "/dav/local/" + urllib.parse.quote(relative), dict(DAV_AUTH, **(headers or {})), body)


def disk_names(relative):
    """The names in a folder of the disk, reached one level at a time."""
    fd = os.open(DISK, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in [p for p in relative.split("/") if p]:
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        return sorted(os.listdir(fd))
    finally:
        os.close(fd)


def api_status(method, req):
    return client.status(method, req)[0]


# --- A backslash is part of a name.
os.makedirs(os.path.join(DISK, "dir", "bs\\dir"))
os.makedirs(os.path.join(DISK, "copies"))
with open(os.path.join(DISK, "dir", "back\\slash"), "wb") as f:
    f.write(b"backslash bytes")
with open(os.path.join(DISK, "dir", "bs\\dir", "inner.txt"), "wb") as f:
    f.write(b"inner")
with open(os.path.join(DISK, "dir", "plain.txt"), "wb") as f:
    f.write(b"plain")

def found(parent, path):
    try:
        item = client.call("FindFileByPath", pb.FindFileByPathRequest(parent_path=parent, path=path))
        return ("OK", None if item.is_directory else item.size, item.is_directory)
    except Exception as error:  # grpc.RpcError
        return (error.code().name,)

row("FindFileByPath /local/dir + back\\slash", found("/local/dir", "back\\slash"), ("OK", 15, False))
row("FindFileByPath /local/dir/back\\slash", found("", "/local/dir/back\\slash"), ("OK", 15, False))
row("FindFileByPath /local/dir/bs\\dir", found("", "/local/dir/bs\\dir"), ("OK", None, True))
# "\" no longer separates: /local\dir\plain.txt names no file.
row("FindFileByPath /local\\dir\\plain.txt", found("", "/local\\dir\\plain.txt"), ("NOT_FOUND",))
try:
    listed = sorted(f.name for reply in client.stream(
        "GetSubFiles", pb.ListSubFileRequest(path="/local/dir/bs\\dir", force_refresh=True)) for f in reply.cloud_files)
except Exception as error:  # grpc.RpcError
    listed = error.code().name
row("GetSubFiles /local/dir/bs\\dir", listed, ["inner.txt"])

static_base = f"/static/http/127.0.0.1:{PORT}/true/local/dir/"
row("/static back%5Cslash", request("GET", static_base + "back%5Cslash"), (200, b"backslash bytes"))
row("/static bs%5Cdir/inner.txt", request("GET", static_base + "bs%5Cdir/inner.txt"), (200, b"inner"))

copied = client.status("CopyFile", pb.CopyFileRequest(the_file_paths=["/local/dir/back\\slash"], dest_path="/local/copies"))
row("CopyFile /local/dir/back\\slash", copied, ("OK", ""))
if copied[0] == "OK":
    def copy_landed():
        names = disk_names("copies")
        return len(names) == 1 and open(os.path.join(DISK, "copies", names[0]), "rb").read() == b"backslash bytes"
    wait_until(copy_landed, f"the copy in copies/: {disk_names('copies')}", seconds=120)
    # One file, under the name's own form or its stored one: never a folder "back".
    row("copies/ after CopyFile", len(disk_names("copies")), 1)
row("dir/ after the backslash rows", disk_names("dir"), ["back\\slash", "bs\\dir", "plain.txt"])

# --- Names and paths too long.
os.makedirs(os.path.join(DISK, "names"))
name255 = "n" * 255
name256 = "m" * 256

# A folder whose disk path is PATH_MAX - 1 - 101 bytes: a 100-byte name below
# it makes a disk path of PATH_MAX - 1 bytes (the longest there is), a
# 102-byte one a path of PATH_MAX + 1 bytes.
deep_disk_length = PATH_MAX - 1 - 101
parts = []
length = len(os.path.join(DISK, "deep"))
while length + 1 + 200 < deep_disk_length - 1 - 50:
    parts.append("d" * 200)
    length += 201
parts.append("e" * (deep_disk_length - length - 1))
deep = "deep/" + "/".join(parts)
os.makedirs(os.path.join(DISK, deep))
expect(len(os.path.join(DISK, deep)) == deep_disk_length, "the deep folder's length")
fits = "f" * 100
over = "o" * 102
expect(len(os.path.join(DISK, deep, fits)) == PATH_MAX - 1, "the longest disk path")
expect(len(os.path.join(DISK, deep, over)) == PATH_MAX + 1, "a disk path over PATH_MAX")

# A folder that another program made through a descriptor of the deep one:
# its disk path is longer than PATH_MAX, and so is its path below the
# account's folder; no path reaches the file inside it.
made_elsewhere = "w" * 200
deep_disk_fd = os.open(os.path.join(DISK, deep), os.O_RDONLY | os.O_DIRECTORY)
os.mkdir(made_elsewhere, dir_fd=deep_disk_fd)
inner_fd = os.open(made_elsewhere, os.O_RDONLY | os.O_DIRECTORY, dir_fd=deep_disk_fd)
os.close(os.open("x", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=inner_fd))
os.close(inner_fd)
os.close(deep_disk_fd)

# /dav
row("MKCOL 255-byte name", dav("MKCOL", "names/" + name255)[0], 201)
row("MKCOL 256-byte name", dav("MKCOL", "names/" + name256)[0], 400)
row("PUT 256-byte name", dav("PUT", "names/" + name256 + ".txt", body=b"x")[0], 400)
row("MKCOL disk path PATH_MAX - 1", dav("MKCOL", deep + "/" + fits)[0], 201)
row("MKCOL disk path PATH_MAX + 1", dav("MKCOL", deep + "/" + over)[0], 414)
row("PUT disk path PATH_MAX + 1", dav("PUT", deep + "/" + over, body=b"x")[0], 414)
row("PUT below a folder of the longest disk path", dav("PUT", deep + "/" + fits + "/x", body=b"x")[0], 414)
row("GET below the refused folder", dav("GET", deep + "/" + over + "/x")[0], 404)
row("GET in a folder made elsewhere past PATH_MAX", dav("GET", deep + "/" + made_elsewhere + "/x")[0], 414)
row("PUT in a folder made elsewhere past PATH_MAX", dav("PUT", deep + "/" + made_elsewhere + "/y", body=b"y")[0], 414)
dav("PUT", "names/src.txt", body=b"source")
row("MOVE to disk path PATH_MAX + 1",
    dav("MOVE", "names/src.txt", {"Destination": f"http://127.0.0.1:{PORT}/dav/local/" + urllib.parse.quote(deep + "/" + over)})[0], 414)
row("GET the refused MOVE's target", dav("GET", deep + "/" + over)[0], 404)
row("MOVE's source after the refusal", dav("GET", "names/src.txt"), (200, b"source"))

# API
row("CreateFolder 256-byte name", api_status("CreateFolder", pb.CreateFolderRequest(parent_path="/local/names", folder_name=name256 + "a")), "INVALID_ARGUMENT")
row("CreateFile 256-byte name", api_status("CreateFile", pb.CreateFileRequest(parent_path="/local/names", file_name=name256 + "b")), "INVALID_ARGUMENT")
row("CreateFolder disk path PATH_MAX + 1", api_status("CreateFolder", pb.CreateFolderRequest(parent_path="/local/" + deep, folder_name="p" * 102)), "INVALID_ARGUMENT")
row("CreateFile disk path PATH_MAX + 1", api_status("CreateFile", pb.CreateFileRequest(parent_path="/local/" + deep, file_name="q" * 102)), "INVALID_ARGUMENT")

row("GetSubFiles of a folder made elsewhere past PATH_MAX",
    client.status("GetSubFiles", pb.ListSubFileRequest(path="/local/" + deep + "/" + made_elsewhere), streaming=True)[0],
    "INVALID_ARGUMENT")
row("CopyFile into the folder of the longest disk path",
    api_status("CopyFile", pb.CopyFileRequest(the_file_paths=["/local/names/src.txt"], dest_path="/local/" + deep + "/" + fits)),
    "INVALID_ARGUMENT")

# The drive
added = client.call("AddMountPoint", pb.MountOption(mount_point=MOUNT_DIR, source_dir="/local", name="names"))
expect(added.success, f"AddMountPoint: {added}")
wait_until(lambda: os.path.ismount(MOUNT_DIR), "the mount comes up")


def drive_errno(make):
    try:
        make()
        return 0
    except OSError as error:
        return errno.errorcode.get(error.errno, error.errno)


def on_drive(relative):
    """A descriptor of a folder of the drive, reached one level at a time."""
    fd = os.open(MOUNT_DIR, os.O_RDONLY | os.O_DIRECTORY)
    for part in [p for p in relative.split("/") if p]:
        inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


names_fd = on_drive("names")
deep_fd = on_drive(deep)
row("drive mkdir 256-byte name", drive_errno(lambda: os.mkdir("k" * 256, dir_fd=names_fd)), "ENAMETOOLONG")
row("drive open(O_CREAT) 256-byte name",
    drive_errno(lambda: os.close(os.open("l" * 256, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=names_fd))), "ENAMETOOLONG")
row("drive mkdir disk path PATH_MAX + 1", drive_errno(lambda: os.mkdir("r" * 102, dir_fd=deep_fd)), "ENAMETOOLONG")
row("drive open(O_CREAT) disk path PATH_MAX + 1",
    drive_errno(lambda: os.close(os.open("s" * 102, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=deep_fd))), "ENAMETOOLONG")
row("drive open(O_CREAT) disk path PATH_MAX - 1",
    drive_errno(lambda: os.close(os.open("t" * 100, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=deep_fd))), 0)
row("drive listing of a folder made elsewhere past PATH_MAX",
    drive_errno(lambda: os.listdir(os.open(made_elsewhere, os.O_RDONLY | os.O_DIRECTORY, dir_fd=deep_fd))), "ENAMETOOLONG")
os.close(names_fd)
os.close(deep_fd)

row("names/ after the long-name rows", disk_names("names"), [name255, "src.txt"])
row("the folder of the longest disk path after the long-path rows", disk_names(deep + "/" + fits), [])
row("the deep folder after the long-path rows", disk_names(deep), [fits, "t" * 100, made_elsewhere])

for failure in failures:
    print("FAILED:", failure)
expect(not failures, f"{len(failures)} rows failed")
print("ok")
