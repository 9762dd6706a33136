"""The diagnostic tables answer on a running service: open handles (with
and without folders), cached folders, referenced entries of a folder that
is not cached, the path index; and a forced expiry with persistence off."""

from system_checks import check
from tavrin_api import Client, empty, pb

client = Client()
for include_dir in (False, True):
    table = client.call("GetOpenFileTable", pb.GetOpenFileTableRequest(include_dir=include_dir))
    for handle, text in table.open_files.items():
        check(text.startswith("process: ProcessInfo { pid: "), f"handle {handle}: {text!r}")

cached = client.call("GetDirCacheTable", empty()).dir_cache_table
for path, item in cached.items():
    check(path.startswith("/") and item.HasField("cache_time"), f"{path}: {item}")

referenced = client.call("GetReferencedEntryPaths", pb.FileRequest(path="/no/such/folder"))
check(list(referenced.values) == [], f"a folder that is not cached: {referenced}")

temp = client.call("GetTempFileTable", empty())
check(temp.count == len(temp.paths), f"count and paths disagree: {temp}")

code, text = client.status("ForceExpireDirCache", pb.FileRequest(path="/"))
check(code == "OK", f"ForceExpireDirCache with persistence off: {code} {text}")
print("ok")
