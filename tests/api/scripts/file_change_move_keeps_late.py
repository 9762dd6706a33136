"""A move of a local-folder tree to the WebDAV account at /dav while files
are added to it: the uploads are held (no preprocessing slot) until the walk
has met every folder, then files are added at the top and in a walked
sub-folder and the uploads are let go. The files the move copied leave the
local folder; the late ones stay there, with their folders, and the task
says how many stayed."""

import os

from file_change_checks import check, share_content, wait_until
from tavrin_api import Client, empty, pb

client = Client()
LOCAL = os.environ["LOCAL"]


def task():
    for listed in client.call("GetCopyTasks", empty()).copy_tasks:
        if (listed.source_path, listed.dest_path) == ("/local/tree", "/dav"):
            return listed
    return None


def local(name):
    return os.path.join(LOCAL, name)


client.call("SetSystemSettings", pb.SystemSettings(max_pre_process_tasks=0))
reply = client.call("MoveFile", pb.MoveFileRequest(the_file_paths=["/local/tree"], dest_path="/dav",
                                                   move_across_clouds=True))
check(reply.success, f"MoveFile to another account: {reply}")
wait_until(lambda: task() is not None and task().status == pb.CopyTask.Walked, "the walk's end")
check(task().file_count == 3 and task().finished_file_count == 0, f"the walked task: {task()}")
with open(local("tree/late.txt"), "w", encoding="utf-8") as handle:
    handle.write("late\n")
with open(local("tree/sub/late-inner.txt"), "w", encoding="utf-8") as handle:
    handle.write("late inner\n")
client.call("SetSystemSettings", pb.SystemSettings(max_pre_process_tasks=2))
wait_until(lambda: task().status == pb.CopyTask.Finished, "the move's end")

check(share_content("tree/big.bin") == b"b" * 30000, "big.bin did not arrive")
check(share_content("tree/small.txt") == b"small", "small.txt did not arrive")
check(share_content("tree/sub/inner.txt") == b"inner", "sub/inner.txt did not arrive")
for moved in ("tree/big.bin", "tree/small.txt", "tree/sub/inner.txt"):
    check(not os.path.exists(local(moved)), f"{moved} stayed at its source")
for late, content in (("tree/late.txt", "late\n"), ("tree/sub/late-inner.txt", "late inner\n")):
    check(os.path.exists(local(late)), f"{late}, added during the move, is gone")
    with open(local(late), encoding="utf-8") as handle:
        check(handle.read() == content, f"{late} changed")
messages = [m.message for m in task().messages]
check("Source /local/tree: 2 items were not copied and stay there" in messages,
      f"the task's messages: {messages}")
print("ok")
