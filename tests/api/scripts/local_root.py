"""LocalGetSubFiles under LOCAL_ROOT_PATH (the folder "root" of the data
folder, holding "inside/deeper" and "escape", a link to a folder outside):
"/" lists the root's entries without the root in front, and no spelling
with ".." or through the link reaches outside."""

import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()


def local(parent, **flags):
    request = pb.LocalGetSubFilesRequest(parent_folder=parent, **flags)
    return sorted(path for item in client.stream("LocalGetSubFiles", request) for path in item.values)


def check(condition, message):
    if not condition:
        sys.exit(message)


check(local("/") == ["/escape", "/inside"], f"the root lists {local('/')}")
check(local("/inside") == ["/inside/deeper"], f"/inside lists {local('/inside')}")
check(local("/", folder_only=True) == ["/inside"], "a link to a folder is not a folder")
for escape in ["/..", "/inside/../..", "/../root/../..", "/escape"]:
    code, text = client.status("LocalGetSubFiles", pb.LocalGetSubFilesRequest(parent_folder=escape),
                               streaming=True)
    check(code == "PERMISSION_DENIED", f"{escape!r} answered {code} {text}")
print("local root ok")
