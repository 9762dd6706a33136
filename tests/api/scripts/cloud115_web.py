"""A saved 115 web account at "/115" whose folder the directory cache
holds (the service lists nothing itself any more).

PHASE=read: the folder lists hello.bin and sub; the file streams whole and by
range, byte for byte.
PHASE=refusals: creating, moving, renaming and deleting answer the removal
error; the cookie import and the QR-code sign-in answer it too and add no
account.
PHASE=mount-read: a mount of "/" is added and cat reads the file through it.
PHASE=mount-changes: mkdir, mv and rm through the mount fail; the mount
goes."""

import http.client
import os
import subprocess
import sys

from tavrin_api import pb

import tavrin_api as api

REMOVAL = ("115 has been removed, please use 115open instead. To maintain the original mounted path, first "
           "remove the current 115 folder, then add the 115open, and finally rename the 115open folder back to 115")
SIZE = int(os.environ["SIZE"])
client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def pattern(size):
    return bytes((i * 13 + 5) % 251 for i in range(size))


def names(path):
    return sorted(item.name for reply in client.stream("GetSubFiles", pb.ListSubFileRequest(path=path))
                  for item in reply.cloud_files)


def stream(path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", api.PORT, timeout=60)
    connection.request("GET", f"/static/http/127.0.0.1:{api.PORT}/false/" + path.lstrip("/"), headers=headers or {})
    reply = connection.getresponse()
    return reply.status, reply.read()


def refused(method, request):
    """The removal text of a call that must fail, from its status or its reply."""
    try:
        reply = client.call(method, request)
    except api.grpc.RpcError as error:
        return error.details() or ""
    check(not getattr(reply, "success", False), f"{method} succeeded: {reply}")
    return reply.error_message


phase = os.environ["PHASE"]
if phase == "read":
    check(names("/115") == ["hello.bin", "sub"], f"the cached folder lists {names('/115')}")
    status, body = stream("/115/hello.bin")
    check(status == 200, f"stream status {status}")
    check(body == pattern(SIZE), f"the stream differs: {len(body)} bytes")
    status, part = stream("/115/hello.bin", {"Range": "bytes=100000-100999"})
    check(status == 206, f"range status {status}")
    check(part == pattern(SIZE)[100000:101000], "the range differs")
elif phase == "refusals":
    for method, request in [
        ("CreateFolder", pb.CreateFolderRequest(parent_path="/115", folder_name="new")),
        ("MoveFile", pb.MoveFileRequest(the_file_paths=["/115/hello.bin"], dest_path="/115/sub")),
        ("RenameFile", pb.RenameFileRequest(the_file_path="/115/hello.bin", new_name="b.bin")),
        ("DeleteFile", pb.FileRequest(path="/115/hello.bin")),
    ]:
        text = refused(method, request)
        check(REMOVAL in text, f"{method} answered {text!r}")
    check(names("/115") == ["hello.bin", "sub"], f"the folder changed: {names('/115')}")

    reply = client.call("APILogin115Editthiscookie",
                        pb.Login115EditthiscookieRequest(edit_thiscookie_string="CID=ab; UID=5_A1_1; SEID=cd"))
    check(not reply.success and reply.error_message == "Unsupported " + REMOVAL, f"cookie import: {reply}")
    reply = client.call("APILogin115Editthiscookie", pb.Login115EditthiscookieRequest(edit_thiscookie_string="CID=x"))
    check(reply.error_message == "InvalidData invalid cid format x", f"bad cookie import: {reply}")

    items = client.stream("APILogin115QRCode", pb.Login115QrCodeRequest(platform_string="linux"), timeout=60)
    got = [(item.status, item.message) for item in items]
    check(len(got) == 3, f"QR items: {got}")
    check(got[0][0] == 0 and got[0][1].startswith(os.environ["QR_BASE"] + "/api/1.0/alipaymini/1.0/qrcode?qrfrom=1&uid=q1&_"),
          f"QR image: {got[0]}")
    check(got[1] == (2, "Confirm on mobile"), f"QR status: {got[1]}")
    check(got[2] == (4, "Unsupported " + REMOVAL), f"QR end: {got[2]}")
    # Without a platform the setting's ("linux") is used.
    items = client.stream("APILogin115QRCode", pb.Login115QrCodeRequest(), timeout=60)
    got = [(item.status, item.message) for item in items]
    check(len(got) == 3 and "/api/1.0/alipaymini/1.0/qrcode?" in got[0][1], f"QR without platform: {got}")
    check(got[2] == (4, "Unsupported " + REMOVAL), f"QR without platform ends: {got[2]}")
    roots = names("/")
    check(roots == ["115"], f"accounts after the sign-ins: {roots}")
elif phase == "mount-read":
    mount_dir = os.environ["MOUNT_DIR"]
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
    check(added.success, f"AddMountPoint: {added}")
    cat = subprocess.run(["cat", os.path.join(mount_dir, "115", "hello.bin")], capture_output=True, timeout=60)
    check(cat.returncode == 0, f"cat: {cat.stderr!r}")
    check(cat.stdout == pattern(SIZE), f"cat through the mount differs: {len(cat.stdout)} bytes")
elif phase == "mount-changes":
    mount_dir = os.environ["MOUNT_DIR"]
    folder = os.path.join(mount_dir, "115")
    for what, change in [
        ("mkdir", lambda: os.mkdir(os.path.join(folder, "new"))),
        ("mv", lambda: os.rename(os.path.join(folder, "hello.bin"), os.path.join(folder, "sub", "hello.bin"))),
        ("rm", lambda: os.remove(os.path.join(folder, "hello.bin"))),
    ]:
        try:
            change()
            failed = False
        except OSError:
            failed = True
        check(failed, f"{what} through the mount succeeded")
    check(sorted(os.listdir(folder)) == ["hello.bin", "sub"], f"the mounted folder changed: {os.listdir(folder)}")
    check(client.call("Unmount", pb.MountPointRequest(mount_point=mount_dir)).success, "Unmount")
else:
    sys.exit(f"unknown phase {phase}")
