"""CopyFile, DeleteFile, DeleteFilePermanently, DeleteFiles and
DeleteFilesPermanently on a WebDAV account at /dav."""

import os

from file_change_checks import check, expect_status, share_content, share_path, wait_until
from tavrin_api import Client, web_call, pb

client = Client()


def copy(sources, destination):
    return pb.CopyFileRequest(the_file_paths=sources, dest_path=destination)


# A storage without its own copy gets background folder copies: the call
# answers once they exist, the copies arrive later.
reply = client.call("CopyFile", copy(["/dav/docs/a.txt", "/dav/docs/sub"], "/dav/target"))
check(reply.success and reply.error_message == "" and not reply.result_file_paths, f"CopyFile: {reply}")
wait_until(lambda: share_content("target/a.txt") == b"aaaaaaaaaa", "a.txt copied")
wait_until(lambda: share_content("target/sub/c.txt") == b"cc", "the folder sub copied")
check(share_content("docs/a.txt") == b"aaaaaaaaaa", "the copy's source stays")

check(client.call("CopyFile", copy([], "/dav/target")).success, "an empty copy succeeds")
expect_status(client, "CopyFile", copy(["/dav/docs/a.txt"], "/dav/docs/b.txt"), "INVALID_ARGUMENT",
              prefix="copy_entries error: ", suffix=" is not a directory")
expect_status(client, "CopyFile", copy(["/dav/docs/a.txt"], "/dav/nowhere"), "NOT_FOUND")

for method, name in [("DeleteFile", "one"), ("DeleteFilePermanently", "perm")]:
    reply = client.call(method, pb.FileRequest(path=f"/dav/del/{name}.txt"))
    check(reply.success, f"{method}: {reply}")
    check(not os.path.exists(share_path(f"del/{name}.txt")), f"{method} left {name}.txt")
    expect_status(client, method, pb.FileRequest(path="/dav/del/missing.txt"), "NOT_FOUND")

check(client.call("DeleteFiles", pb.MultiFileRequest(path=["/dav/del/gone1", "/dav/del/gone2"])).success,
      "DeleteFiles of paths that do not exist succeeds")
reply = client.call("DeleteFiles", pb.MultiFileRequest(
    path=["/dav/del/two.txt", "/dav/del/missing.txt", "/dav/del/three.txt"]))
check(reply.success, f"DeleteFiles: {reply}")
for name in ["two", "three"]:
    check(not os.path.exists(share_path(f"del/{name}.txt")), f"DeleteFiles left {name}.txt")
reply = client.call("DeleteFilesPermanently", pb.MultiFileRequest(path=["/dav/del/perm2.txt"]))
check(reply.success and not os.path.exists(share_path("del/perm2.txt")), f"DeleteFilesPermanently: {reply}")

web = web_call("DeleteFile", pb.FileRequest(path="/dav/del/perm3.txt"), pb.FileOperationResult)
check(web.status == 0 and len(web.replies) == 1 and web.replies[0].success,
      f"gRPC-web DeleteFile: {web.status} {web.message}")
check(not os.path.exists(share_path("del/perm3.txt")), "gRPC-web DeleteFile left perm3.txt")
web = web_call("DeleteFile", pb.FileRequest(path="/dav/del/perm3.txt"), pb.FileOperationResult)
check(web.status == 5, f"gRPC-web DeleteFile of a missing file: {web.status} {web.message}")
print("ok")
