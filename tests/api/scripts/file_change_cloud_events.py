"""Cloud-event, offline-download and shared-link methods on a WebDAV
account at /dav (none supported), and WalkThroughFolderTest."""

import os

from file_change_checks import check, expect_status
from tavrin_api import Client, web_call, pb

client = Client()
USER = os.environ["ACCOUNT_USER"]


def path(p):
    return pb.FileRequest(path=p)


expect_status(client, "SyncFileChangesFromCloud", path("/dav/walk"), "UNIMPLEMENTED",
              text="cloud not support cloud events")
expect_status(client, "StartCloudEventListener", path("/dav"), "UNIMPLEMENTED",
              text="start_cloud_event_listene_in_background is not supported for WebDAV")
expect_status(client, "StopCloudEventListener", path("/dav"), "UNIMPLEMENTED",
              text="stop_cloud_event_listener is not supported for WebDAV")
for method in ["SyncFileChangesFromCloud", "StartCloudEventListener", "StopCloudEventListener"]:
    expect_status(client, method, path("/dav/missing"), "NOT_FOUND")
web = web_call("SyncFileChangesFromCloud", path("/dav"), pb.CloudEventsResult)
check(web.status == 12 and web.message == "cloud not support cloud events",
      f"gRPC-web SyncFileChangesFromCloud: {web.status} {web.message}")

for folder, expected in [("/dav/walk", (2, 1, 30)), ("/dav/walk/empty", (0, 0, 0))]:
    walked = client.call("WalkThroughFolderTest", path(folder))
    got = (walked.file_count, walked.folder_count, walked.total_size)
    check(got == expected, f"walk of {folder}: {got}, expected {expected}")
expect_status(client, "WalkThroughFolderTest", path("/dav/nowhere"), "NOT_FOUND")

expect_status(client, "AddOfflineFiles", pb.AddOfflineFileRequest(urls="magnet:?xt=1", to_folder="/dav/walk"),
              "UNIMPLEMENTED", text="add_offline_files is not supported for WebDAV")
expect_status(client, "AddOfflineFiles", pb.AddOfflineFileRequest(urls="magnet:?xt=1", to_folder="/dav/nowhere"),
              "NOT_FOUND")
expect_status(client, "ListOfflineFilesByPath", path("/dav/walk"), "UNIMPLEMENTED",
              text="get_offline_files is not supported for WebDAV")
expect_status(client, "AddSharedLink",
              pb.AddSharedLinkRequest(shared_link_url="https://share.example/s/1", to_folder="/dav/walk"),
              "UNIMPLEMENTED", text="add_shared_link is not supported for WebDAV")
expect_status(client, "AddSharedLink",
              pb.AddSharedLinkRequest(shared_link_url="https://share.example/s/1", to_folder="/dav/nowhere"),
              "NOT_FOUND")

# Account-addressed methods: an unknown account is answered without any storage.
for cloud_name, user in [("WebDAV", "nobody"), ("115open", USER)]:
    expect_status(client, "RemoveOfflineFiles",
                  pb.RemoveOfflineFilesRequest(cloud_name=cloud_name, cloud_account_id=user, info_hashes=["h"]),
                  "NOT_FOUND", text=f"cloud account {user} not found")
    expect_status(client, "ListAllOfflineFiles",
                  pb.OfflineFileListAllRequest(cloud_name=cloud_name, cloud_account_id=user, page=1),
                  "NOT_FOUND", text=f"cloud account {user} not found")
expect_status(client, "RemoveOfflineFiles",
              pb.RemoveOfflineFilesRequest(cloud_name="WebDAV", cloud_account_id=USER),
              "UNIMPLEMENTED", text="remove_offline_files is not supported for WebDAV")
expect_status(client, "ListAllOfflineFiles",
              pb.OfflineFileListAllRequest(cloud_name="WebDAV", cloud_account_id=USER, page=1),
              "UNIMPLEMENTED", text="get_offline_files is not supported for WebDAV")
print("ok")
