"""Errors a new user meets first say what went wrong, against the running
service started without LOCAL_ROOT_PATH: a wrong WebDAV password names the
server's 401 and the refused sign-in; a relative local folder path and a
regular file are refused as invalid arguments; a folder that does not exist
yet is added, and listing it answers NOT_FOUND; a rename's push notice
carries "/"-separated paths. BASE is a folder of the test's own with the
file "plain.txt" and the folder "docs" holding "a.txt"."""

import os
import queue
import threading

import grpc

from tavrin_api import Client, empty, expect, pb

client = Client()
base = os.environ["BASE"]
dav_url = os.environ["DAV_URL"]
dav_user = os.environ["DAV_USER"]

code, text = client.status("APILoginWebDav", pb.LoginWebDavRequest(
    server_url=dav_url, user_name=dav_user, password="wrong"))
expect(code == "INTERNAL", f"a wrong WebDAV password answered {code} {text}")
expect("401" in text and "refused the user name or password" in text,
       f"a wrong WebDAV password is told as {text!r}")

for path, why in [("music", "a relative path"), ("./music", "a relative path"),
                  (os.path.join(base, "plain.txt"), "a regular file")]:
    code, text = client.status("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=path))
    expect(code == "INVALID_ARGUMENT", f"{why} {path!r} answered {code} {text}")
expect(client.accounts() == [], f"refused folders were added: {client.accounts()}")

missing = os.path.join(base, "not-made-yet")
reply = client.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=missing))
expect(reply.success, f"a folder not made yet answered {reply}")
code, text = client.status("GetSubFiles", pb.ListSubFileRequest(path="/not-made-yet", force_refresh=True),
                           streaming=True)
expect(code == "NOT_FOUND" and "does not exist" in text and "local folder" in text,
       f"listing a missing local folder answered {code} {text}")

reply = client.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=base))
expect(reply.success, f"adding {base} answered {reply}")
top = "/" + os.path.basename(base)

renames = queue.Queue()
stream = client.stub.PushMessage(empty(), metadata=client.metadata, timeout=120)


def collect():
    try:
        for item in stream:
            if item.message_type == pb.FileChanged and item.file_change.action == pb.FileChange.Rename:
                renames.put(item.file_change)
    except grpc.RpcError:
        pass


threading.Thread(target=collect, daemon=True).start()
# The stream may not be subscribed when the first rename happens: rename
# back and forth until a notice arrives.
names = ["a.txt", "b.txt"]
change = None
for attempt in range(20):
    old, new = names[attempt % 2], names[(attempt + 1) % 2]
    client.call("RenameFile", pb.RenameFileRequest(the_file_path=f"{top}/docs/{old}", new_name=new))
    try:
        change = renames.get(timeout=3)
        break
    except queue.Empty:
        continue
stream.cancel()
expect(change is not None, "no rename notice arrived")
expect("\\" not in change.source_file and "\\" not in change.destination_file,
       f"a rename notice holds a backslash: {change}")
expect(change.destination_file.startswith(f"{top}/docs/"), f"rename notice: {change}")
print("ok")
