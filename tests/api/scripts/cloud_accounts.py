"""Cloud accounts over the API against the running service.

PHASE=add: a WebDAV account (DAV_URL, DAV_USER, DAV_PASSWORD) and local
folders under LOCAL_ROOT_PATH (LOCAL_ROOT) are added, configured, listed and
partly removed; every change shows in the registry files of TAVRIN_HOME.
PHASE=restarted: after a restart the accounts the files kept are back."""

import json
import os
import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()
home = os.environ["TAVRIN_HOME"]
local_root = os.environ["LOCAL_ROOT"]
dav_url = os.environ["DAV_URL"]
dav_user = os.environ["DAV_USER"]


def check(condition, message):
    if not condition:
        sys.exit(message)


def file_folders():
    """(dir_name, kind, user) of both registry files."""
    found = []
    for name in ("cloudapidata.json", "cloudapidata_local.json"):
        path = os.path.join(home, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for record in json.load(f):
                    login = record["login_info"]
                    found.append((record["dir_name"], login["name"], login["username"]))
    return sorted(found)


def root_names():
    request = pb.ListSubFileRequest(path="/", force_refresh=False)
    return sorted(item.name for reply in client.stream("GetSubFiles", request)
                  for item in reply.cloud_files)


dav_account = ("WebDAV", dav_user + "@127.0.0.1-" + dav_url.split(":")[2].split("/")[0] + "-dav")
music = ("LocalFsAPI", local_root + "/music")
films = ("LocalFsAPI", local_root + "/films")

if os.environ["PHASE"] == "add":
    check(client.accounts() == [], f"a fresh service lists {client.accounts()}")

    code, text = client.status("APILoginWebDav", pb.LoginWebDavRequest(
        server_url=dav_url, user_name=dav_user, password="wrong"))
    check(code != "OK", "a wrong WebDAV password signed in")
    code, text = client.status("APILoginWebDav", pb.LoginWebDavRequest(
        server_url="not a url", user_name=dav_user, password="x"))
    check(code != "OK", f"an address that is no URL answered {code}")
    check(client.accounts() == [], f"failed sign-ins registered {client.accounts()}")

    reply = client.call("APILoginWebDav", pb.LoginWebDavRequest(
        server_url=dav_url, user_name=dav_user, password=os.environ["DAV_PASSWORD"]))
    check(reply.success and reply.error_message == "", f"WebDAV sign-in answered {reply}")
    check(client.accounts() == [dav_account], f"after the WebDAV sign-in: {client.accounts()}")
    check(("/WebDAV",) + dav_account in file_folders(), f"registry files: {file_folders()}")

    for folder in ("//music", "films"):
        reply = client.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=folder))
        check(reply.success, f"adding {folder} answered {reply}")
    for escape in ("/..", "/music/../../elsewhere", "/escape"):
        code, text = client.status("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path=escape))
        check(code == "PERMISSION_DENIED", f"{escape!r} answered {code} {text}")
    check(client.accounts() == sorted([dav_account, music, films]), f"accounts: {client.accounts()}")
    check(file_folders() == sorted([("/WebDAV",) + dav_account, ("/music",) + music,
                                    ("/films",) + films]), f"registry files: {file_folders()}")
    check({"WebDAV", "music", "films"} <= set(root_names()), f"root lists {root_names()}")

    code, text = client.status("SetCloudAPIConfig", pb.SetCloudApiConfigRequest(
        cloud_name="WebDAV", user_name=dav_account[1]))
    check((code, text) == ("INVALID_ARGUMENT", "no valid config data"), f"no config: {code} {text}")
    code, text = client.status("GetCloudAPIConfig", pb.GetCloudApiConfigRequest(
        cloud_name="WebDAV", user_name="nobody"))
    check((code, text) == ("NOT_FOUND", "api not found"), f"unknown account: {code} {text}")
    config = pb.CloudApiConfig(max_download_threads=260, min_read_length_kb=256,
                               max_read_length_kb=9999, default_read_length_kb=1024,
                               max_buffer_pool_size_mb=64, max_queries_per_second=2.5)
    client.call("SetCloudAPIConfig", pb.SetCloudApiConfigRequest(
        cloud_name="WebDAV", user_name=dav_account[1], config=config))
    got = client.call("GetCloudAPIConfig", pb.GetCloudApiConfigRequest(
        cloud_name="WebDAV", user_name=dav_account[1]))
    check((got.max_download_threads, got.min_read_length_kb, got.max_read_length_kb,
           got.default_read_length_kb, got.max_upload_threads) == (4, 256, 0, 1024, 2),
          f"config read back: {got}")
    with open(os.path.join(home, "cloudapidata.json"), encoding="utf-8") as f:
        saved = [r for r in json.load(f) if r["login_info"]["name"] == "WebDAV"]
    check(saved and saved[0]["downloader_config"]["max_download_threads"] == 4,
          f"the saved settings: {saved}")

    # Taken out for good: the files drop it.
    client.call("RemoveCloudAPI", pb.RemoveCloudApiRequest(
        cloud_name=films[0], user_name=films[1], permanent_remove=True))
    code, text = client.status("RemoveCloudAPI", pb.RemoveCloudApiRequest(
        cloud_name=films[0], user_name=films[1], permanent_remove=True))
    check((code, text) == ("NOT_FOUND", f"remove api error: LocalFsAPI/{films[1]} not found"),
          f"second removal: {code} {text}")
    check(file_folders() == sorted([("/WebDAV",) + dav_account, ("/music",) + music]),
          f"registry files after the removal for good: {file_folders()}")
    # Taken out of the running service only: the files keep it (every later
    # save would drop it, as it writes the running registry).
    reply = client.call("RemoveCloudAPI", pb.RemoveCloudApiRequest(
        cloud_name=music[0], user_name=music[1], permanent_remove=False))
    check(reply.success, f"removing music answered {reply}")
    check(music not in client.accounts(), "music still listed")
    check("music" not in root_names(), f"root still lists music: {root_names()}")
    check(file_folders() == sorted([("/WebDAV",) + dav_account, ("/music",) + music]),
          f"registry files after removals: {file_folders()}")
else:
    check(client.accounts() == sorted([dav_account, music]), f"after the restart: {client.accounts()}")
    got = client.call("GetCloudAPIConfig", pb.GetCloudApiConfigRequest(
        cloud_name="WebDAV", user_name=dav_account[1]))
    check(got.max_download_threads == 4, f"settings after the restart: {got}")
    check({"WebDAV", "music"} <= set(root_names()) and "films" not in root_names(),
          f"root after the restart: {root_names()}")
print("cloud accounts ok")
