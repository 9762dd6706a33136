"""Uploads whose local copies are lost while the service runs: their
records stay in the queue, in error with the reason, instead of vanishing.
Two files: lost.bin is new, kept.bin replaces a file already on the share.
The WebDAV account's server (its share in STORAGE) is stopped by the test
between the phases, so the uploads wait for it. PHASE:
- "list": while the server is up, kept.bin's first version is uploaded;
- "write": with the server away, lost.bin is written over the API and
  kept.bin's new version is PUT over /dav; both uploads wait (in Error);
- "judge": the copies were taken away and the server is back: both uploads
  are listed in FatalError saying the local copy was not found, the tree
  lists what the share holds (kept.bin's first version only), and the
  share is unchanged;
- "found": the copies are back: after ResumeAllUploadFiles both files
  reach the share in their new versions and the tree lists them so."""

import os
import subprocess

from tavrin_api import Client, device_token, empty, expect, file_content, pb, service_port, wait_until

client = Client()
share = os.environ["STORAGE"]
phase = os.environ["PHASE"]
new = {"lost.bin": b"only here " * 5000, "kept.bin": b"the new version " * 4000}
first_kept = b"the first version " * 100


def uploads():
    reply = client.call("GetUploadFileList", pb.GetUploadFileListRequest(get_all=True))
    return {row.key: (row.status, row.error_message) for row in reply.upload_files}


def listed():
    request = pb.ListSubFileRequest(path="/dav/keep", force_refresh=True)
    return {item.name: item.size for reply in client.stream("GetSubFiles", request) for item in reply.cloud_files}


def stored(name):
    return file_content(os.path.join(share, "keep", name))


def write(name, data):
    fh = client.call("CreateFile", pb.CreateFileRequest(parent_path="/dav/keep", file_name=name)).value
    written = client.call("WriteToFile", pb.WriteFileRequest(file_handle=fh, start_pos=0, length=len(data),
                                                             buffer=data))
    expect(written.value == len(data), f"WriteToFile {name}: {written}")
    expect(client.call("CloseFile", pb.CloseFileRequest(file_handle=fh)).success, f"CloseFile {name}")


def put(name, data):
    url = f"http://127.0.0.1:{service_port()}/dav/dav/keep/{name}"
    run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", "-",
                          "-u", f"user:{device_token()}", url], input=data, capture_output=True, timeout=120)
    expect(run.stdout in (b"201", b"204"), f"PUT {name}: {run.stdout} {run.stderr}")


keys = {f"/dav/keep/{name}" for name in new}

if phase == "list":
    expect(listed() == {}, f"listed {listed()}")
    write("kept.bin", first_kept)
    wait_until(lambda: stored("kept.bin") == first_kept and not uploads(), "the first version is stored",
               seconds=120, status=uploads)
elif phase == "write":
    write("lost.bin", new["lost.bin"])
    put("kept.bin", new["kept.bin"])
    wait_until(lambda: set(uploads()) == keys and all(row[0] == "Error" for row in uploads().values()),
               "the uploads wait for their storage", seconds=120, status=uploads)
elif phase == "judge":
    # Tried again: they end (vanished before) or settle in error for good.
    wait_until(lambda: all(uploads().get(key, ("FatalError",))[0] == "FatalError" for key in keys),
               "the uploads are tried again", seconds=120, status=uploads)
    rows = uploads()
    expect(set(rows) == keys, f"an upload record vanished: {rows}")
    for key, (status, message) in rows.items():
        expect(status == "FatalError" and "the local copy" in message and "was not found" in message,
               f"the upload whose copy is lost: {key} {rows[key]}")
    expect(stored("lost.bin") is None and stored("kept.bin") == first_kept, "the share changed")
    expect(listed() == {"kept.bin": len(first_kept)},
           f"the tree lists other than what the share holds: {listed()}")
elif phase == "found":
    client.call("ResumeAllUploadFiles", empty())
    wait_until(lambda: all(stored(name) == data for name, data in new.items()),
               "the files reach the share once their copies are back", seconds=120, status=uploads)
    wait_until(lambda: not uploads(), "the queue is empty", seconds=60, status=uploads)
    expect(listed() == {name: len(data) for name, data in new.items()}, f"listed {listed()}")
print("ok")
