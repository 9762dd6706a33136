"""Files written over the API to the WebDAV account at /dav (its share in
STORAGE) whose uploads wait (a long upload delay) across restarts that find
their local copies missing or the upload store cut short. PHASE:
- "write": three files are written and closed; none is uploaded yet;
- "missing": the temporary folder was gone at this start: each upload is
  listed in error with its reason, and the tree lists none of the files;
- "back": the temporary folder is back: every file reaches the share;
- "torn": the upload store was cut short into its last record: the other
  files reach the share, and the lost record's copy waits whole in the
  recovery folder that the log names."""

import os

from service_reads import log_text
from tavrin_api import Client, data_folder, expect, file_content, pb, wait_until

client = Client()
share = os.environ["STORAGE"]
phase = os.environ["PHASE"]
names = ["a.bin", "b.bin", "c.bin"]


def content(name):
    return (name.encode() + b"-") * 5000


def stored(name):
    return file_content(os.path.join(share, "keep", name))


def uploads():
    reply = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return {row.key: (row.status, row.error_message) for row in reply.upload_files}


def listed():
    request = pb.ListSubFileRequest(path="/dav/keep", force_refresh=True)
    return sorted(item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files)


if phase == "write":
    for name in names:
        fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/keep", file_name=name)).value
        data = content(name)
        written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data),
                                                                 buffer=data))
        expect(written.value == len(data), f"WriteToFile {name}: {written}")
        expect(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, f"CloseFile {name}")
    expect(sorted(uploads()) == [f"/dav/keep/{name}" for name in names], f"queued: {uploads()}")
    expect(all(stored(name) is None for name in names), "an upload ran before its delay")
elif phase == "missing":
    rows = uploads()
    expect(sorted(rows) == [f"/dav/keep/{name}" for name in names], f"uploads after the start: {rows}")
    expect(all(status == "FatalError" and "was not found" in message for status, message in rows.values()),
           f"the uploads whose copies are missing: {rows}")
    expect(listed() == [], f"listed although stored nowhere: {listed()}")
elif phase == "back":
    wait_until(lambda: all(stored(name) == content(name) for name in names), "every file is uploaded",
               seconds=120, status=lambda: {name: stored(name) is not None for name in names})
    expect(listed() == names, f"listed: {listed()}")
elif phase == "torn":
    recovery = os.path.join(data_folder(), "temp", "recovered")

    def recovered():
        if not os.path.isdir(recovery):
            return []
        return [file_content(os.path.join(recovery, name)) for name in os.listdir(recovery)]

    def settled():
        up = [name for name in names if stored(name) == content(name)]
        kept = [name for name in names if content(name) in recovered()]
        return len(up) == 2 and len(kept) == 1 and not set(up) & set(kept)

    wait_until(settled, "two files are uploaded and the third waits in the recovery folder", seconds=120,
               status=lambda: ({name: stored(name) is not None for name in names}, len(recovered())))
    wait_until(lambda: recovery in log_text(), "the log names the recovery folder",
               status=lambda: [line for line in log_text().splitlines() if "clean_junk" in line])
else:
    expect(False, f"unknown phase {phase}")
print("ok")
