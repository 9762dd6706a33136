"""Uploads to a WebDAV account whose server (its share in STORAGE) the test
stops for a while and starts again, the service running all along. PHASE:
- "list": /dav/keep is listed while the server is up;
- "write": with the server away, COUNT files are written and closed; each
  upload is tried and waits for its storage (in Error); the server then
  stays away OUTAGE seconds more, and no upload gives up meanwhile;
- "back": the server is back: every file reaches the share whole within a
  bounded wait, no upload is listed in FatalError on the way, the queue
  ends empty and the log holds no more than a few ERROR lines;
- "refused": the server refuses to store files in /keep: a new file's
  upload fails in FatalError;
- "resume": the server stores files again: after ResumeAllUploadFiles the
  failed upload reaches the share well before the ten-minute retry."""

import os
import time

from service_reads import log_text
from tavrin_api import Client, empty, expect, file_content, pb, wait_until

client = Client()
share = os.environ["STORAGE"]
phase = os.environ["PHASE"]
count = int(os.environ.get("COUNT", "0"))
names = [f"f{n:03}.txt" for n in range(count)]
refused_name = "refused.txt"


def content(name):
    return (name.encode() + b" written while the storage was away\n") * 40


def stored(name):
    return file_content(os.path.join(share, "keep", name))


def uploads():
    reply = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return {row.key: (row.status, row.error_message) for row in reply.upload_files}


def given_up(rows):
    return {key: row for key, row in rows.items() if row[0] == "FatalError"}


def write(name):
    fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/keep", file_name=name)).value
    data = content(name)
    written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data),
                                                             buffer=data))
    expect(written.value == len(data), f"WriteToFile {name}: {written}")
    expect(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, f"CloseFile {name}")


def error_lines():
    return [line for line in log_text().splitlines() if line.split(" ")[2:3] == ["ERROR"]]


def holds_without_giving_up(condition, what, seconds):
    """Waits up to `seconds` for `condition`, failing at once when an
    upload is listed in FatalError."""
    def check():
        rows = uploads()
        expect(not given_up(rows), f"an upload gave up while {what}: {given_up(rows)}")
        return condition(rows)
    wait_until(check, what, seconds=seconds, status=uploads)


if phase == "list":
    request = pb.ListSubFileRequest(path="/dav/keep", force_refresh=True)
    listed = [item.name for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files]
    expect(listed == [], f"listed {listed}")
elif phase == "write":
    for name in names:
        write(name)
    keys = {f"/dav/keep/{name}" for name in names}
    holds_without_giving_up(lambda rows: set(rows) == keys and all(row[0] == "Error" for row in rows.values()),
                            "every upload is tried and waits for its storage", 240)
    outage_end = time.monotonic() + float(os.environ["OUTAGE"])
    holds_without_giving_up(lambda rows: time.monotonic() >= outage_end, "the storage stays away",
                            float(os.environ["OUTAGE"]) + 60)
elif phase == "back":
    holds_without_giving_up(lambda rows: all(stored(name) == content(name) for name in names),
                            "every file reaches the share", 300)
    wait_until(lambda: not uploads(), "the queue is empty", seconds=60, status=uploads)
    lines = error_lines()
    expect(len(lines) <= 5, f"{len(lines)} ERROR lines, the first: {lines[:5]}")
elif phase == "refused":
    write(refused_name)
    key = f"/dav/keep/{refused_name}"
    wait_until(lambda: uploads().get(key, ("",))[0] == "FatalError", "the refused upload fails", seconds=180,
               status=uploads)
    expect(stored(refused_name) is None, "a refused file reached the share")
elif phase == "resume":
    client.call("ResumeAllUploadFiles", empty())
    wait_until(lambda: stored(refused_name) == content(refused_name), "the resumed upload reaches the share",
               seconds=120, status=uploads)
    wait_until(lambda: not uploads(), "the queue is empty", seconds=60, status=uploads)
else:
    expect(False, f"unknown phase {phase}")
print("ok")
