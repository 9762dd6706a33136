"""GetMetaData, GetSpaceInfo, GetFileDetailProperties, GetOriginalPath and
GetCloudMemberships on a WebDAV account at /dav."""

from file_change_checks import check, expect_status
from tavrin_api import Client, web_call, pb

client = Client()


def path(p):
    return pb.FileRequest(path=p)


metadata = client.call("GetMetaData", path("/dav/photo.jpg")).metadata
check(metadata.get("Make") == "Tavrin", f"Make: {dict(metadata)}")
check(metadata.get("Model") == "Q-7", f"the quotes around Model are dropped: {dict(metadata)}")
expect_status(client, "GetMetaData", path("/dav/plain.jpg"), "INTERNAL", text="No Exif data found in JPEG")
# A damaged picture is data the reader cannot make out, like any other.
expect_status(client, "GetMetaData", path("/dav/damaged.webp"), "INTERNAL", text="Overflow in addition")
# A file that is no picture: the reader's own complaint.
expect_status(client, "GetMetaData", path("/dav/docs/a.txt"), "INTERNAL")
expect_status(client, "GetMetaData", path("/dav/missing.jpg"), "NOT_FOUND")
web = web_call("GetMetaData", path("/dav/photo.jpg"), pb.MetaDataResult)
check(web.status == 0 and web.replies[0].metadata.get("Make") == "Tavrin",
      f"gRPC-web GetMetaData: {web.status} {web.message}")

space = client.call("GetSpaceInfo", path("/dav"))
check(space.total_space >= space.used_space, f"space: {space}")
check(client.call("GetSpaceInfo", path("/dav")) == space, "a second call answers the kept figures")
expect_status(client, "GetSpaceInfo", path("/dav/missing"), "NOT_FOUND")

for method in ["GetFileDetailProperties", "GetOriginalPath"]:
    expect_status(client, method, path("/dav/docs/a.txt"), "UNIMPLEMENTED",
                  text="get file detail properties is not supported for WebDAV")
    expect_status(client, method, path("/dav/missing"), "NOT_FOUND")

memberships = client.call("GetCloudMemberships", path("/dav"))
check(len(memberships.memberships) == 0, f"a WebDAV account has no memberships: {memberships}")
expect_status(client, "GetCloudMemberships", path("/dav/missing"), "NOT_FOUND")
print("ok")
