"""CreateFile, WriteToFile, WriteToFileStream and CloseFile on a WebDAV
account at /dav: the written files reach the share, bad names, bad
positions and lengths, closed and unknown handles are refused."""

from google.protobuf import wrappers_pb2

from file_change_checks import check, expect_status, share_content, wait_until
from tavrin_api import Client, web_call, pb

client = Client()


def create(name, parent="/dav/up"):
    return client.call("CreateFile", pb.CreateFileRequest(parent_path=parent, file_name=name)).value


def block(fh, pos, data, length=None, close=False):
    return pb.WriteFileRequest(file_handle=fh, start_pos=pos,
                               length=len(data) if length is None else length,
                               buffer=data, close_file=close)


fh = create("new.txt")
check(fh > 0, f"a handle: {fh}")
check(client.call("WriteToFile", block(fh, 0, b"hello")).value == 5, "first block")
# Only the first `length` bytes of the buffer are written.
check(client.call("WriteToFile", block(fh, 5, b" world!!!", length=6)).value == 6, "second block")
for name, request in [
    ("a length past the buffer", block(fh, 0, b"abc", length=10)),
    ("a position past the largest file", block(fh, 2**63, b"x")),
    ("the append position", block(fh, 2**64 - 1, b"")),
    ("an end past the largest file", block(fh, 2**63 - 1, b"xy")),
]:
    expect_status(client, "WriteToFile", request, "INVALID_ARGUMENT")
check(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "CloseFile")
expect_status(client, "CloseFile", pb.CloseFileRequest(file_handle=fh), "NOT_FOUND",
              text=f"close file fh {fh}: remove from fhtable failed")
expect_status(client, "WriteToFile", block(fh, 0, b"late"), "NOT_FOUND",
              text=f"find_entry_by_fh {fh} not found in fh_table")
wait_until(lambda: share_content("up/new.txt") == b"hello world", "new.txt uploaded")
expect_status(client, "CreateFile", pb.CreateFileRequest(parent_path="/dav/up", file_name="new.txt"),
              "ALREADY_EXISTS", prefix="create file ", suffix=" already exists")

# A name is one component: nothing that could make the file elsewhere.
for name in ["a/b.txt", "a\\b.txt", ".", "..", ""]:
    expect_status(client, "CreateFile", pb.CreateFileRequest(parent_path="/dav/up", file_name=name),
                  "INVALID_ARGUMENT")
expect_status(client, "CreateFile", pb.CreateFileRequest(parent_path="/dav/../up", file_name="x.txt"),
              "INVALID_ARGUMENT")
expect_status(client, "CreateFile", pb.CreateFileRequest(parent_path="/dav/nowhere", file_name="x.txt"),
              "NOT_FOUND")

# A name the WebDAV account would hold as another (a reserved character) is
# refused; its full-width form is a name like any other. A close with the
# last block uploads at once.
expect_status(client, "CreateFile", pb.CreateFileRequest(parent_path="/dav/up", file_name="q?.txt"),
              "INVALID_ARGUMENT")
fh = create("q\uff1f.txt")
check(client.call("WriteToFile", block(fh, 0, b"qq", close=True)).value == 2, "closing block")
expect_status(client, "CloseFile", pb.CloseFileRequest(file_handle=fh), "NOT_FOUND")
expect_status(client, "CreateFile", pb.CreateFileRequest(parent_path="/dav/up", file_name="q\uff1f.txt"),
              "ALREADY_EXISTS")
wait_until(lambda: share_content("up/q\uff1f.txt") == b"qq", "q\uff1f.txt uploaded as written")

# A file created and closed without a write is uploaded empty.
fh = create("empty.txt")
check(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "CloseFile")
wait_until(lambda: share_content("up/empty.txt") == b"", "empty.txt uploaded")

# Streams: none at all; a close in the middle ends the call and what follows
# is never written; a bad block ends it with its status, the handle open.
check(client.call("WriteToFileStream", iter([])).value == 0, "an empty stream answers 0")
fh = create("s.txt")
total = client.call("WriteToFileStream", iter([block(fh, 0, b"one"), block(fh, 3, b"two", close=True),
                                               block(fh, 6, b"three")])).value
check(total == 6, f"the stream's total: {total}")
wait_until(lambda: share_content("up/s.txt") == b"onetwo", "s.txt uploaded without the third block")
fh = create("bad.txt")
expect_status(client, "WriteToFileStream", iter([block(fh, 0, b"ok"), block(fh, 2, b"abc", length=9)]),
              "INVALID_ARGUMENT")
expect_status(client, "WriteToFileStream", iter([block(fh + 1000, 0, b"x")]), "NOT_FOUND",
              text=f"find_entry_by_fh {fh + 1000} not found in fh_table")
check(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "the handle stayed open")
wait_until(lambda: share_content("up/bad.txt") == b"ok", "bad.txt uploaded with its good block")

web = web_call("CreateFile", pb.CreateFileRequest(parent_path="/dav/up", file_name="web.txt"),
               wrappers_pb2.UInt64Value)
check(web.status == 0 and len(web.replies) == 1 and web.replies[0].value > 0,
      f"gRPC-web CreateFile: {web.status} {web.message}")
fh = web.replies[0].value
web = web_call("WriteToFile", block(fh, 0, b"web", close=True), wrappers_pb2.UInt64Value)
check(web.status == 0 and web.replies[0].value == 3, f"gRPC-web WriteToFile: {web.status} {web.message}")
wait_until(lambda: share_content("up/web.txt") == b"web", "web.txt uploaded")
print("ok")
