"""A folder copy whose file cannot be read (a symbolic link in the local
folder /local that leads out of it) between two local-folder accounts:
the copy fails for good, the task reports it failed and finishes, no
partial upload ("<name>.qlmrtmp") is left in /other (OTHER_ROOT), and a
move keeps the file that was not copied at its source (LOCAL_ROOT) while
the one that was copied arrives."""

import os

from tavrin_api import Client, empty, pb

import sys
import time

client = Client()
local_root = os.environ["LOCAL_ROOT"]
other_root = os.environ["OTHER_ROOT"]


def check(condition, message):
    if not condition:
        print("FAILED:", message)
        sys.exit(1)


def tasks():
    return {(t.source_path, t.dest_path): t for t in client.call("GetCopyTasks", empty()).copy_tasks}


def wait_for_task(key, done, what):
    # Five tries five seconds apart before a copy counts as failed for good.
    deadline = time.monotonic() + 240
    while not (key in tasks() and done(tasks()[key])):
        check(time.monotonic() < deadline, f"never happened: {what}: {tasks().get(key)}")
        time.sleep(0.2)
    return tasks()[key]


def leftovers():
    return [os.path.join(folder, name) for folder, _, names in os.walk(other_root)
            for name in names if name.endswith(".qlmrtmp")]


def leftovers_once_discarded():
    # A failed copy's partial file is discarded just after the task reports
    # the failure: what stays after a while is left for good.
    deadline = time.monotonic() + 60
    while leftovers() and time.monotonic() < deadline:
        time.sleep(0.2)
    return leftovers()


def queued():
    listed = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return [row.key for row in listed.upload_files]


copied = client.call("CopyFile", pb.CopyFileRequest(the_file_paths=["/local/escape.txt"], dest_path="/other"))
check(copied.success, f"CopyFile: {copied}")
task = wait_for_task(("/local/escape.txt", "/other"), lambda t: t.status == pb.CopyTask.Finished,
                     "the failed copy task finished")
check(task.failed_file_count == 1 and task.finished_file_count == 0, f"counts of the failed copy: {task}")
check(len(task.messages) >= 1, f"no message tells of the failure: {task}")
check(leftovers_once_discarded() == [], f"partial uploads left: {leftovers()}")
check(not os.path.lexists(os.path.join(other_root, "escape.txt")), "a copy that failed left its file")
check(queued() == [], f"the failed copy stays queued: {queued()}")

moved = client.call("MoveFile", pb.MoveFileRequest(the_file_paths=["/local/tree"], dest_path="/other"))
check(moved.success, f"MoveFile: {moved}")
task = wait_for_task(("/local/tree", "/other"), lambda t: t.status == pb.CopyTask.Finished,
                     "the move with a failed file finished")
check(task.failed_file_count == 1 and task.finished_file_count == 1, f"counts of the move: {task}")
check(os.path.islink(os.path.join(local_root, "tree", "escape.txt")), "the file not copied left its source")
with open(os.path.join(other_root, "tree", "ok.txt"), "rb") as handle:
    check(handle.read() == b"copied\n", "the copied file at its destination")
check(leftovers_once_discarded() == [], f"partial uploads left after the move: {leftovers()}")
print("ok")
