"""Folder-copy tasks over the API: CopyFile from the local-folder account
"/local" to "/dav" (another account) runs as a copy task. With uploads
slowed to 1 KiB/s, the copy of "tree" (a 200 KB file, a small one and an
empty folder) stays running while it is paused, resumed and cancelled;
the copy of "small.txt" finishes, is restarted and is cleared."""

import sys
import time

from tavrin_api import pb

import tavrin_api as api

client = api.Client()


def check(condition, message):
    if not condition:
        sys.exit(message)


def eventually(condition, tries=300):
    for _ in range(tries):
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def tasks():
    return {(t.source_path, t.dest_path): t for t in client.call("GetCopyTasks", api.empty()).copy_tasks}


def queue():
    listed = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return {row.key: row.status for row in listed.upload_files}


check(tasks() == {}, f"a fresh service lists {tasks()}")
for method, request in [("CancelCopyTask", pb.CopyTaskRequest(source_path="/local/x", dest_path="/dav")),
                        ("RestartCopyTask", pb.CopyTaskRequest(source_path="/local/x", dest_path="/dav")),
                        ("PauseCopyTask", pb.PauseCopyTaskRequest(source_path="/local/x", dest_path="/dav",
                                                                  pause=True))]:
    check(client.status(method, request) == ("NOT_FOUND", "Task not found"),
          f"{method} of no task: {client.status(method, request)}")

copied = client.call("CopyFile", pb.CopyFileRequest(the_file_paths=["/local/tree"], dest_path="/dav"))
check(copied.success, f"CopyFile: {copied}")
tree = ("/local/tree", "/dav")
check(eventually(lambda: tree in tasks() and tasks()[tree].status == pb.CopyTask.Walked), f"{tasks()}")
task = tasks()[tree]
check(task.task_type == pb.CopyTask.Copy and task.file_count == 2 and task.folder_count == 2
      and task.total_size == 200010 and task.failed_folder_count == 0, f"walked task {task}")
check(task.HasField("start_time") and not task.HasField("finish_time"), "times of a running task")
check(client.call("GetAllTasksCount", api.empty()).copy_task_count == 1, "one unfinished copy task")
check(set(queue()) == {"/dav/tree/big.bin", "/dav/tree/small.txt"} or
      set(queue()) == {"/dav/tree/big.bin"}, f"queued copies {queue()}")

pause = lambda value: pb.PauseCopyTaskRequest(source_path=tree[0], dest_path=tree[1], pause=value)
client.call("PauseCopyTask", pause(True))
check(tasks()[tree].paused and queue()["/dav/tree/big.bin"] == "Pause", f"paused: {queue()}")
client.call("PauseCopyTask", pause(True))
client.call("PauseCopyTask", pause(False))
check(not tasks()[tree].paused and queue()["/dav/tree/big.bin"] != "Pause", f"resumed: {queue()}")

client.call("CancelCopyTask", pb.CopyTaskRequest(source_path=tree[0], dest_path=tree[1]))
check(eventually(lambda: tree not in tasks()), f"a cancelled task is still listed: {tasks()}")
check(eventually(lambda: "/dav/tree/big.bin" not in queue()), f"its copy is still queued: {queue()}")

small = ("/local/small.txt", "/dav")
check(client.call("CopyFile", pb.CopyFileRequest(the_file_paths=["/local/small.txt"], dest_path="/dav")).success,
      "CopyFile small.txt")
check(eventually(lambda: small in tasks() and tasks()[small].status == pb.CopyTask.Finished), f"{tasks()}")
done = tasks()[small]
check(done.finished_file_count + done.skipped_file_count == 1 and done.finished_size == 10
      and done.folder_count == 0 and done.HasField("finish_time"), f"finished task {done}")
client.call("RestartCopyTask", pb.CopyTaskRequest(source_path=small[0], dest_path=small[1]))
check(eventually(lambda: tasks()[small].status == pb.CopyTask.Finished and tasks()[small].file_count == 1),
      f"restarted task {tasks().get(small)}")
client.call("RemoveCompletedCopyTasks", api.empty())
check(tasks() == {}, f"after clearing: {tasks()}")
print("copy tasks ok")
