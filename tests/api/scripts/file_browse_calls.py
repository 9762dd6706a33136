"""Browse handlers over python3-grpcio and gRPC-web against a WebDAV account
at /dav and a local-folder account at /local; every change is read back
from the served folders (SHARE, LOCAL_ROOT)."""

import os
import sys

import tavrin_api
from tavrin_api import pb

SHARE = os.environ["SHARE"]
LOCAL_ROOT = os.environ["LOCAL_ROOT"]
client = tavrin_api.Client()
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def status_of(method, request, streaming=False):
    return client.status(method, request, streaming=streaming)


def on_disk(*parts):
    return os.path.join(SHARE, *parts)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as error:
        return f"<{error}>"


def sub_files(path, **fields):
    return client.stream("GetSubFiles", pb.ListSubFileRequest(path=path, **fields))


def names_of(replies):
    return sorted(f.name for reply in replies for f in reply.cloud_files)


def move(paths, dest, policy=None):
    request = pb.MoveFileRequest(the_file_paths=paths, dest_path=dest)
    if policy is not None:
        request.conflict_policy = policy
    return request


# ---- listing streams ----------------------------------------------------------
replies = sub_files("/dav/many")
check([len(r.cloud_files) for r in replies] == [100, 50],
      f"150 children come as 100 + 50, got {[len(r.cloud_files) for r in replies]}")
check(names_of(replies) == [f"f{i:03d}.txt" for i in range(150)], "every child is listed once")
first = replies[0].cloud_files[0] if replies else pb.CloudFile()
check(first.full_path.startswith("/dav/many/") and first.cloud_api.name == "WebDAV",
      f"a listed file names its path and storage: {first.full_path} {first.cloud_api.name}")
check(first.file_type == pb.File and first.is_cloud_file, "a listed file is a cloud file")
check(len(names_of(sub_files("/dav/many", force_refresh=True, check_expires=False))) == 150,
      "a forced listing answers too")
check(status_of("GetSubFiles", pb.ListSubFileRequest(path="/dav/docs/a.txt"), True)
      == ("INVALID_ARGUMENT", 'can\'t open a file as directory: "/dav/docs/a.txt"'),
      "listing a file is refused")
check(status_of("GetSubFiles", pb.ListSubFileRequest(path="/dav/none"), True)[0] == "NOT_FOUND",
      "listing a missing folder")
check(status_of("GetSubFiles", pb.ListSubFileRequest(path="/dav/.."), True)[0]
      == "INVALID_ARGUMENT", "a climbing path is refused")
check(names_of(sub_files("/dav/docs")) == ["a.txt", "b.txt"], "a small folder in one batch")

# A client that leaves after the first batch; the service answers on.
# Without window growth the stream stops after a few batches, so the
# sender is still waiting when the client leaves.
slow = tavrin_api.Client(options=[("grpc.http2.bdp_probe", 0)])
call = slow.stub.GetSubFiles(pb.ListSubFileRequest(path="/dav/big"), metadata=slow.metadata,
                             timeout=60)
first_batch = next(call)
check(len(first_batch.cloud_files) == 100,
      f"the first batch of a large folder: {len(first_batch.cloud_files)}")
call.cancel()
check(len(names_of(sub_files("/dav/many"))) == 150, "listing again after a cancelled stream")

web = tavrin_api.web_call("GetSubFiles", pb.ListSubFileRequest(path="/dav/docs"), pb.SubFilesReply)
check(web.status == 0 and names_of(web.replies) == ["a.txt", "b.txt"],
      f"gRPC-web listing: {web.status} {web.message}")
web = tavrin_api.web_call("GetSubFiles", pb.ListSubFileRequest(path="/dav/docs/a.txt"),
                          pb.SubFilesReply, text=True)
check(web.status == 3 and web.message == 'can\'t open a file as directory: "/dav/docs/a.txt"',
      f"gRPC-web text status: {web.status} {web.message}")

# ---- search ---------------------------------------------------------------------------
code, _ = status_of("GetSearchResults", pb.SearchRequest(path="/dav/docs", search_for="a"), True)
check(code == "UNIMPLEMENTED", f"WebDAV cannot search: {code}")
check(names_of(sub_files("/dav/docs", force_refresh=True)) == ["a.txt", "b.txt"],
      "a search folder without results does not stay in its folder")
check(status_of("GetSearchResults", pb.SearchRequest(path="/dav/docs", search_for="a/b"), True)[0]
      == "INVALID_ARGUMENT", "a query with a separator is refused")
check(status_of("GetSearchResults", pb.SearchRequest(path="/dav/none", search_for="a"), True)[0]
      == "NOT_FOUND", "searching a missing folder")

# ---- look-up --------------------------------------------------------------------------
found = client.call("FindFileByPath", pb.FindFileByPathRequest(parent_path="/dav", path="docs/a.txt"))
check(found.full_path == "/dav/docs/a.txt" and found.size == 5, f"look-up: {found}")
root = client.call("FindFileByPath", pb.FindFileByPathRequest(parent_path="/", path=""))
check(root.is_root and root.full_path == "/", "the root by its path")
check(status_of("FindFileByPath", pb.FindFileByPathRequest(parent_path="/dav/docs", path="A.txt"))[0]
      == "NOT_FOUND", "names match exactly")
local = client.call("FindFileByPath", pb.FindFileByPathRequest(parent_path="/local", path="disk.txt"))
check(local.is_local and local.cloud_api.name == "LocalFsAPI" and local.size == 7,
      f"the restored local-folder account: {local}")
web = tavrin_api.web_call("FindFileByPath", pb.FindFileByPathRequest(path="/dav/docs/b.txt"),
                          pb.CloudFile)
check(web.status == 0 and web.replies and web.replies[0].name == "b.txt", "gRPC-web look-up")

# ---- folders --------------------------------------------------------------------------
made = client.call("CreateFolder", pb.CreateFolderRequest(parent_path="/dav", folder_name="new/a/b"))
check(made.folder_created.full_path == "/dav/new/a/b" and os.path.isdir(on_disk("new", "a", "b")),
      "a nested folder name makes every level")
again = client.call("CreateFolder", pb.CreateFolderRequest(parent_path="/dav/new/a", folder_name="b"))
check(again.folder_created.full_path == "/dav/new/a/b", "an existing folder is answered as it is")
for parent, name in [("/dav/docs", "a.txt"), ("/dav/new", ".."), ("/dav/new", "x/../../../escape")]:
    got = status_of("CreateFolder", pb.CreateFolderRequest(parent_path=parent, folder_name=name))
    check(got[0] == "INVALID_ARGUMENT", f"create {parent} + {name}: {got}")
check(not os.path.exists(on_disk("escape")) and not os.path.exists(on_disk("new", "x")),
      "refused folder names make nothing")

# ---- renames --------------------------------------------------------------------------
renamed = client.call("RenameFile", pb.RenameFileRequest(the_file_path="/dav/docs/b.txt",
                                                         new_name="c.txt"))
check(renamed.success and list(renamed.result_file_paths) == ["/dav/docs/c.txt"]
      and read(on_disk("docs", "c.txt")) == "beta", f"rename: {renamed}")
for path, name, want in [("/", "x", ("NOT_FOUND", "parent not foud")),
                         ("/dav/docs/c.txt", "../c.txt", None),
                         ("/dav/docs/c.txt", "sub\\c.txt", None),
                         ("/dav/docs/c.txt", "..", None)]:
    got = status_of("RenameFile", pb.RenameFileRequest(the_file_path=path, new_name=name))
    check(got == want if want else got[0] == "INVALID_ARGUMENT", f"rename {path} -> {name}: {got}")
check(os.path.exists(on_disk("docs", "c.txt")), "refused renames leave the file")

items = [pb.RenameFileRequest(the_file_path="/dav/docs/missing", new_name="m.txt"),
         pb.RenameFileRequest(the_file_path="/dav/docs/c.txt", new_name="q\uff1a\uff1f.txt"),
         pb.RenameFileRequest(the_file_path="/local/disk.txt", new_name="disk<2>.txt")]
got = status_of("RenameFiles", pb.RenameFilesRequest(rename_files=items))
check(got[0] == "NOT_FOUND", f"the missing item's status is answered: {got}")
check(read(on_disk("docs", "q\uff1a\uff1f.txt")) == "beta",
      f"a full-width name is a name like any other: {os.listdir(on_disk('docs'))}")
check(read(os.path.join(LOCAL_ROOT, "disk<2>.txt")) == "on disk",
      f"each account renames its own entries, a local folder as written: {os.listdir(LOCAL_ROOT)}")
# The WebDAV account would hold "q:?.txt" as another name: refused, the file kept.
got = status_of("RenameFiles", pb.RenameFilesRequest(rename_files=[
    pb.RenameFileRequest(the_file_path="/dav/docs/q\uff1a\uff1f.txt", new_name="q:?.txt")]))
check(got[0] == "INVALID_ARGUMENT" and read(on_disk("docs", "q\uff1a\uff1f.txt")) == "beta",
      f"a name the WebDAV account cannot hold as written: {got}")
ok = client.call("RenameFiles", pb.RenameFilesRequest())
check(ok.success and not ok.result_file_paths, "an empty batch")

# ---- moves ----------------------------------------------------------------------------
got = status_of("MoveFile", move(["/dav/move/src/r.txt"], "/dav/move/dst"))
check(got == ("ALREADY_EXISTS", 'move_entries error: ["r.txt"] already exists in "/dav/move/dst"'),
      f"a clash without a policy: {got}")
client.call("MoveFile", move(["/dav/move/src/s.txt"], "/dav/move/dst", pb.MoveFileRequest.KeepBoth))
check(read(on_disk("move", "dst", "s.txt")) == "second", "a move without a clash")
client.call("MoveFile", move(["/dav/move/src/r.txt"], "/dav/move/dst", pb.MoveFileRequest.Overwrite))
check(read(on_disk("move", "dst", "r.txt")) == "source" and not os.listdir(on_disk("move", "src")),
      "overwrite replaces the destination's file")
check(sorted(os.listdir(on_disk("move", "dst"))) == ["r.txt", "s.txt"],
      f"nothing set aside stays behind: {os.listdir(on_disk('move', 'dst'))}")
client.call("MoveFile", move(["/dav/keep/src/k.txt"], "/dav/keep/dst", pb.MoveFileRequest.KeepBoth))
check(read(on_disk("keep", "dst", "k(1).txt")) == "keep source"
      and read(on_disk("keep", "dst", "k.txt")) == "keep old", "keep both names the source anew")
for paths, dest, want in [(["/dav/move/dst/r.txt", "/dav/docs/a.txt"], "/dav/new", "DATA_LOSS"),
                          (["/dav/move/.."], "/dav/new", "INVALID_ARGUMENT"),
                          (["/dav/move/dst"], "/dav/move/dst/inner", "INVALID_ARGUMENT")]:
    got = status_of("MoveFile", move(paths, dest, pb.MoveFileRequest.Overwrite))
    check(got[0] == want, f"refused move {paths} -> {dest}: {got}")
web = tavrin_api.web_call("MoveFile", move([], "/dav/nowhere"), pb.FileOperationResult)
check(web.status == 0 and web.replies and web.replies[0].success, "gRPC-web: an empty move")

if failures:
    for failure in failures:
        print("FAILED:", failure)
    sys.exit(1)
print("all checks passed")
