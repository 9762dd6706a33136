"""Signing out of the account while accounts exist, then a restart.

PHASE=signout: a WebDAV account (DAV_URL, DAV_USER, DAV_PASSWORD) and the
local folder "music" under LOCAL_ROOT_PATH are added, "/music" gets a
listing lifetime of 600 s, then Logout with logout_from_quilmar. With an
account service (SERVICE=fake) the user signs in again; in both modes the
local folder "films" is added and "/films" gets a lifetime of 300 s.
PHASE=restarted: without a service every account and both lifetimes are
back; with one the local accounts are, and the lifetime of "/music" went
with the sign-out."""

import os
import sys

from tavrin_api import pb

import tavrin_api as api

client = api.Client()
with_service = os.environ["SERVICE"] == "fake"
local_root = os.environ["LOCAL_ROOT"]
music = ("LocalFsAPI", local_root + "/music")
films = ("LocalFsAPI", local_root + "/films")


def check(condition, message):
    if not condition:
        sys.exit(message)


def lifetime(path):
    return client.call("GetEffectiveDirCacheTimeSecs",
                       pb.GetEffectiveDirCacheTimeRequest(path=path)).value


def webdav_accounts():
    return [account for account in client.accounts() if account[0] == "WebDAV"]


if os.environ["PHASE"] == "signout":
    reply = client.call("APILoginWebDav", pb.LoginWebDavRequest(
        server_url=os.environ["DAV_URL"], user_name=os.environ["DAV_USER"],
        password=os.environ["DAV_PASSWORD"]))
    check(reply.success, f"WebDAV sign-in answered {reply}")
    reply = client.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path="music"))
    check(reply.success, f"adding music answered {reply}")
    client.call("SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(
        path="/music", dir_cach_time_to_live_secs=600))
    check(lifetime("/music") == 600, f"lifetime of /music: {lifetime('/music')}")

    client.call("Logout", pb.UserLogoutRequest(logout_from_quilmar=True))
    if with_service:
        reply = client.call("Login", pb.UserLoginRequest(user_name="ann", password="ann-password"))
        check(reply.success, f"signing in again answered {reply}")
    else:
        check(len(webdav_accounts()) == 1 and music in client.accounts(),
              f"accounts after the sign-out: {client.accounts()}")
        check(lifetime("/music") == 600, f"lifetime of /music after the sign-out: {lifetime('/music')}")
    reply = client.call("APIAddLocalFolder", pb.AddLocalFolderRequest(local_folder_path="films"))
    check(reply.success, f"adding films answered {reply}")
    client.call("SetDirCacheTimeSecs", pb.SetDirCacheTimeRequest(
        path="/films", dir_cach_time_to_live_secs=300))
else:
    accounts = client.accounts()
    check(music in accounts and films in accounts, f"after the restart: {accounts}")
    check(lifetime("/films") == 300, f"lifetime of /films: {lifetime('/films')}")
    if with_service:
        check(lifetime("/music") != 600, "the lifetime of /music outlived the sign-out")
    else:
        check(len(webdav_accounts()) == 1, f"the WebDAV account is gone: {accounts}")
        check(lifetime("/music") == 600, f"lifetime of /music: {lifetime('/music')}")
print("sign-out ok")
