"""Path fields that could climb out of their folder are refused before any
handler runs, for the handlers that once let them through: each call
answers INVALID_ARGUMENT "invalid path: <quoted path>" and the files under
the local folder stay where they are."""

import os

from tavrin_api import Client, expect, pb

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]
bad = "/local/sub/../a.txt"
quoted = 'invalid path: "/local/sub/../a.txt"'

calls = [
    ("CopyFile", pb.CopyFileRequest(the_file_paths=[bad], dest_path="/local/sub")),
    ("CopyFile", pb.CopyFileRequest(the_file_paths=["/local/a.txt"], dest_path=bad)),
    ("DeleteFile", pb.FileRequest(path=bad)),
    ("DeleteFilePermanently", pb.FileRequest(path=bad)),
    ("DeleteFiles", pb.MultiFileRequest(path=["/local/b.txt", bad])),
    ("DeleteFilesPermanently", pb.MultiFileRequest(path=[bad])),
    ("AddOfflineFiles", pb.AddOfflineFileRequest(urls="magnet:?xt=urn:btih:00", to_folder=bad)),
    ("ListOfflineFilesByPath", pb.FileRequest(path=bad)),
    ("AddSharedLink", pb.AddSharedLinkRequest(shared_link_url="https://x/s/1", to_folder=bad)),
    ("GetFileDetailProperties", pb.FileRequest(path=bad)),
    ("GetSpaceInfo", pb.FileRequest(path=bad)),
    ("GetCloudMemberships", pb.FileRequest(path=bad)),
    ("GetOriginalPath", pb.FileRequest(path=bad)),
    ("GetMetaData", pb.FileRequest(path=bad)),
    ("SyncFileChangesFromCloud", pb.FileRequest(path=bad)),
    ("StartCloudEventListener", pb.FileRequest(path=bad)),
    ("StopCloudEventListener", pb.FileRequest(path=bad)),
    ("WalkThroughFolderTest", pb.FileRequest(path=bad)),
]
for method, request in calls:
    got = client.status(method, request)
    expect(got == ("INVALID_ARGUMENT", quoted), f"{method} answered {got}")
for name in ["a.txt", "b.txt"]:
    expect(os.path.exists(os.path.join(LOCAL, name)), f"{name} was touched")
print("ok")
