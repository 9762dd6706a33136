"""SetSystemSettings and GetSystemSettings, and folder lifetimes of the
directory cache, in phases (PHASE): "change" sets every field, checks the
stored forms, "systemsettings.json" and the refusals; "check" runs after a
restart and finds the same settings and lifetimes; "unsaved" makes the file
impossible to write and expects the failure to be reported."""

import json
import os
import shutil

from google.protobuf import wrappers_pb2
from system_checks import as_dict, check
from tavrin_api import HOME, Client, empty, pb

client = Client()
phase = os.environ["PHASE"]
settings_file = os.path.join(HOME, "systemsettings.json")
expected_file = os.path.join(HOME, "expected-settings.json")
outside = HOME.rstrip("/") + "-outside"


def settings():
    return as_dict(client.call("GetSystemSettings", empty()))


def lifetime(path):
    request = pb.GetEffectiveDirCacheTimeRequest(path=path)
    return client.call("GetEffectiveDirCacheTimeSecs", request).value


def set_lifetime(path, secs=None):
    request = pb.SetDirCacheTimeRequest(path=path)
    if secs is not None:
        request.dir_cach_time_to_live_secs = secs
    client.call("SetDirCacheTimeSecs", request)


if phase == "change":
    os.makedirs(outside, exist_ok=True)
    os.makedirs(os.path.join(HOME, "cache-db"), exist_ok=True)
    client.call("SetSystemSettings", pb.SystemSettings(
        dir_cache_time_to_live_secs=77, max_pre_process_tasks=3, max_process_tasks=4,
        temp_file_location=outside, sync_with_cloud=True, read_downloader_timeout_secs=31,
        upload_delay_secs=12, process_black_list=pb.StringList(values=["Bad.exe"]),
        upload_ignored_extensions=pb.StringList(values=[".MP4", "Txt", "ÄÖ"]), update_channel=2,
        max_download_speed_k_bytes_per_second=100.5, max_upload_speed_k_bytes_per_second=50,
        dir_cache_db_location=os.path.join(HOME, "cache-db"), file_log_level=-1,
        terminal_log_level=7, backup_log_level=2))
    got = settings()
    wanted = {"dir_cache_time_to_live_secs": "77", "max_pre_process_tasks": "3",
              "max_process_tasks": "4", "temp_file_location": outside, "sync_with_cloud": True,
              "read_downloader_timeout_secs": "31", "upload_delay_secs": "12",
              "process_black_list": {"values": ["Bad.exe"]},
              "upload_ignored_extensions": {"values": [".mp4", "txt", "äö"]},
              "update_channel": 0, "max_download_speed_k_bytes_per_second": 100.5,
              "max_upload_speed_k_bytes_per_second": 50.0,
              "dir_cache_db_location": os.path.join(HOME, "cache-db"),
              "file_log_level": 4, "terminal_log_level": 4, "backup_log_level": 2}
    for key, value in wanted.items():
        check(got.get(key) == value, f"{key}: {got.get(key)!r}, wanted {value!r}")

    with open(settings_file, encoding="utf-8") as f:
        stored = json.load(f)
    for key, value in {"dir_cache_ttl_secs": 77, "temp_file_location": outside,
                       "upload_ignored_extensions": [".mp4", "txt", "äö"],
                       "update_channel": "Release", "file_log_level": "Error",
                       "backup_log_level": "Info", "max_download_speed_kbyps": 100.5,
                       "dir_cache_persistence_location": os.path.join(HOME, "cache-db")}.items():
        check(stored.get(key) == value, f"systemsettings.json {key}: {stored.get(key)!r}")

    # Folders the service would write into: refused whole, nothing changes.
    # The way up from the test's folder to "/" is as long as that folder is
    # deep, wherever the temporary folder lies.
    up_to_root = outside + "/.." * (outside.strip("/").count("/") + 1)
    before = settings()
    for field, folder in [("temp_file_location", "/"), ("temp_file_location", "/etc"),
                          ("temp_file_location", "/usr/lib/tavrin"),
                          ("temp_file_location", "relative/temp"), ("temp_file_location", ""),
                          ("temp_file_location", up_to_root + "/etc/cron.d"),
                          ("dir_cache_db_location", "/var/lib/tavrin"),
                          ("dir_cache_db_location", "/lib64"), ("dir_cache_db_location", "/proc/self"),
                          ("dir_cache_db_location", "/boot/")]:
        request = pb.SystemSettings(dir_cache_time_to_live_secs=1)
        setattr(request, field, folder)
        code, text = client.status("SetSystemSettings", request)
        check(code == "INVALID_ARGUMENT" and field in text, f"{field}={folder!r}: {code} {text!r}")
        check(settings() == before, f"{field}={folder!r} changed the settings")

    # A new device name is stored, and saved without complaint, even though
    # no account can learn it.
    for name in ["my-box", ""]:
        code, text = client.status("SetSystemSettings", pb.SystemSettings(device_name=name))
        check((code, text) == ("OK", ""), f"device name without an account: {code} {text!r}")
    device = settings()["device_name"]
    check(device not in ("", "my-box"), f"an empty device name stores the host name: {device!r}")

    set_lifetime("/a", 100)
    set_lifetime("/a/b", 0)
    set_lifetime("/z")
    # A backslash is part of a name: "\a\x" is one name below "/", not /a/x.
    for path, secs in [("/a", 100), ("/a/x/y", 100), ("/a/b/c", 0), ("/z", 77), ("/", 77),
                       ("\\a\\x", 77)]:
        check(lifetime(path) == secs, f"lifetime of {path}: {lifetime(path)}, wanted {secs}")

    with open(expected_file, "w", encoding="utf-8") as f:
        json.dump(settings(), f)

elif phase == "check":
    with open(expected_file, encoding="utf-8") as f:
        expected = json.load(f)
    check(settings() == expected, f"after a restart: {settings()} != {expected}")
    for path, secs in [("/a/x", 100), ("/a/b/c", 0), ("/z", 77)]:
        check(lifetime(path) == secs, f"after a restart, lifetime of {path}: {lifetime(path)}")

elif phase == "unsaved":
    os.remove(settings_file)
    os.mkdir(settings_file)
    try:
        code, text = client.status("SetSystemSettings", pb.SystemSettings(upload_delay_secs=99))
        check(code != "OK" and text, f"a settings file that cannot be written: {code} {text!r}")
        check(settings()["upload_delay_secs"] == "99", "the change stays in memory")
    finally:
        shutil.rmtree(settings_file)
print("ok")
