"""An upload whose local copy is lost while the service runs: its record
stays in the queue, in error with the reason, instead of vanishing. The
WebDAV account's server (its share in STORAGE) is stopped by the test
between the phases, so the upload waits for it. PHASE:
- "list": /dav/keep is listed while the server is up;
- "write": with the server away a file is written and closed; its upload
  waits for the storage (in Error);
- "judge": the copy was taken away and the server is back: the upload is
  listed in FatalError saying the local copy was not found, the tree lists
  what the share holds (nothing), and nothing reached the share;
- "found": the copy is back: after ResumeAllUploadFiles the file reaches
  the share whole and the tree lists it."""

import os

from tavrin_api import Client, empty, expect, file_content, pb, wait_until

client = Client()
share = os.environ["STORAGE"]
phase = os.environ["PHASE"]
key = "/dav/keep/lost.bin"
data = b"only here " * 5000


def uploads():
    reply = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return {row.key: (row.status, row.error_message) for row in reply.upload_files}


def listed():
    request = pb.ListSubFileRequest(path="/dav/keep", force_refresh=True)
    return [item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files]


if phase == "list":
    expect(listed() == [], f"listed {listed()}")
elif phase == "write":
    fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/keep", file_name="lost.bin")).value
    written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data),
                                                             buffer=data))
    expect(written.value == len(data), f"WriteToFile: {written}")
    expect(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, "CloseFile")
    wait_until(lambda: uploads().get(key, ("",))[0] == "Error", "the upload waits for its storage",
               seconds=120, status=uploads)
elif phase == "judge":
    # Tried again: it ends (vanished before) or settles in error for good.
    wait_until(lambda: uploads().get(key, ("FatalError",))[0] == "FatalError", "the upload is tried again",
               seconds=120, status=uploads)
    rows = uploads()
    expect(key in rows, f"the upload record vanished: {rows}")
    status, message = rows[key]
    expect(status == "FatalError" and "the local copy" in message and "was not found" in message,
           f"the upload whose copy is lost: {rows[key]}")
    expect(file_content(os.path.join(share, "keep", "lost.bin")) is None, "something reached the share")
    expect(listed() == [], f"the tree lists a file whose content is gone: {listed()}")
elif phase == "found":
    client.call("ResumeAllUploadFiles", empty())
    wait_until(lambda: file_content(os.path.join(share, "keep", "lost.bin")) == data,
               "the file reaches the share once its copy is back", seconds=120, status=uploads)
    wait_until(lambda: not uploads(), "the queue is empty", seconds=60, status=uploads)
    expect(listed() == ["lost.bin"], f"listed {listed()}")
print("ok")
