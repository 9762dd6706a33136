"""A move of a local-folder tree to the WebDAV account at /dav onto a name
that the share holds already: that file's copy is skipped, so it stays in
the local folder with its own content, while the file that arrived leaves
it; the share's file keeps its content."""

import os

from file_change_checks import check, share_content, wait_until
from tavrin_api import Client, empty, pb

client = Client()
LOCAL = os.environ["LOCAL"]


def local_content(name):
    try:
        with open(os.path.join(LOCAL, name), "rb") as handle:
            return handle.read()
    except OSError:
        return None


def task():
    for listed in client.call("GetCopyTasks", empty()).copy_tasks:
        if (listed.source_path, listed.dest_path) == ("/local/tree", "/dav"):
            return listed
    return None


reply = client.call("MoveFile", pb.MoveFileRequest(the_file_paths=["/local/tree"], dest_path="/dav",
                                                   move_across_clouds=True))
check(reply.success, f"MoveFile to another account: {reply}")
wait_until(lambda: task() is not None and task().status == pb.CopyTask.Finished, "the move's end")
moved = task()
check(moved.finished_file_count == 1 and moved.skipped_file_count == 1, f"the move's task: {moved}")
check(share_content("tree/fresh.txt") == b"fresh", "the file that arrived")
check(share_content("tree/taken.txt") == b"the share's own", "the share's file was replaced")
check(local_content("tree/taken.txt") == b"only here", "the skipped file left its source")
check(local_content("tree/fresh.txt") is None, "the file that arrived stayed at its source")
print("ok")
