"""A search whose listing fails leaves no "[Search]<query>" folder in the
searched folder: not in its cached listing, not in PROPFIND of the share,
not findable by path. The WebDAV account at /dav cannot search."""

import base64
import urllib.parse

from tavrin_api import DEVICE_TOKEN, Client, expect, http_request, pb

client = Client()
dav_auth = {"Authorization": "Basic " + base64.b64encode(f"any:{DEVICE_TOKEN}".encode()).decode()}


def cached_names(path):
    request = pb.ListSubFileRequest(path=path)
    return {f.name for reply in client.stream("GetSubFiles", request) for f in reply.cloud_files}


before = cached_names("/dav")
expect("[Search]" + "needle" not in before, f"listed before: {before}")
refused = client.status("GetSearchResults", pb.SearchRequest(path="/dav", search_for="needle"), streaming=True)
expect(refused[0] != "OK", f"the search ran: {refused}")

after = cached_names("/dav")
expect(after == before, f"the listing changed: {before} -> {after}")
status, _, body = http_request("PROPFIND", "/dav/dav/", dict(dav_auth, Depth="1"))
expect(status == 207 and b"needle" not in body, f"PROPFIND: {status} {body}")
found = client.status("FindFileByPath", pb.FindFileByPathRequest(path="/dav/[Search]needle"))
expect(found[0] == "NOT_FOUND", f"the search folder is still found: {found}")
status, _, _ = http_request("PROPFIND", "/dav/dav/" + urllib.parse.quote("[Search]needle"), dict(dav_auth, Depth="0"))
expect(status == 404, f"PROPFIND of the search folder: {status}")
print("ok")
