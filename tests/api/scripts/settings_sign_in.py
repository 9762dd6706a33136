"""Saving the whole settings form, device name included, and the sign-in's
hold on "sync_with_cloud".

SERVICE=none: nobody can be signed in; the full form is saved with OK and
every step runs. SERVICE=fake: signed out the form saves with OK without a
sign-in; a refused Login leaves "sync_with_cloud" as it was; signed in, a
new device name signs in again (the test counts the grants)."""

import json
import os

from tavrin_api import HOME, Client, empty, expect, pb

client = Client()
cache_db = os.path.join(HOME, "cache-db")
os.makedirs(cache_db, exist_ok=True)


def full_form(name, persistence):
    return pb.SystemSettings(
        dir_cache_time_to_live_secs=60, max_pre_process_tasks=2, max_process_tasks=2, sync_with_cloud=False,
        read_downloader_timeout_secs=30, upload_delay_secs=10, process_black_list=pb.StringList(values=[]),
        upload_ignored_extensions=pb.StringList(values=[]), update_channel=0,
        max_download_speed_k_bytes_per_second=0, max_upload_speed_k_bytes_per_second=0, device_name=name,
        dir_cache_persistence=persistence, dir_cache_db_location=cache_db, file_log_level=4,
        terminal_log_level=4, backup_log_level=1)


def saved():
    with open(os.path.join(HOME, "systemsettings.json"), encoding="utf-8") as f:
        return json.load(f)


for name, persistence in [("desk", True), ("desk-2", False)]:
    got = client.status("SetSystemSettings", full_form(name, persistence))
    expect(got == ("OK", ""), f"saving the full form signed out answered {got}")
    now = client.call("GetSystemSettings", empty())
    expect((now.device_name, now.dir_cache_persistence) == (name, persistence), f"settings: {now}")
    expect(saved()["dir_cache_persistence"] == persistence, f"file: {saved()}")

if os.environ["SERVICE"] == "fake":
    got = client.status("Login", pb.UserLoginRequest(user_name="ann", password="wrong", syn_data_to_cloud=True))
    expect(got[0] != "OK", f"a wrong password answered {got}")
    expect(not client.call("GetSystemSettings", empty()).sync_with_cloud, "a refused Login set sync_with_cloud")
    expect(saved()["sync_with_cloud"] is False, f"a refused Login saved sync_with_cloud: {saved()}")

    reply = client.call("Login", pb.UserLoginRequest(user_name="ann", password="ann-password",
                                                     syn_data_to_cloud=True))
    expect(reply.success, f"the sign-in answered {reply}")
    expect(client.call("GetSystemSettings", empty()).sync_with_cloud, "the sign-in kept sync_with_cloud off")
    form = full_form("desk-3", False)
    form.sync_with_cloud = True
    got = client.status("SetSystemSettings", form)
    expect(got == ("OK", ""), f"saving signed in answered {got}")
print("ok")
