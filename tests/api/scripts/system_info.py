"""GetSystemInfo (without a token, over gRPC and gRPC-web), GetRuntimeInfo
and GetRunningInfo against a service that has finished starting and has no
account signed in."""

import re

from system_checks import check
from tavrin_api import Client, empty, web_call, pb

info = Client(token=None).call("GetSystemInfo", empty())
check(info.is_system_ready, f"not ready after start-up: {info}")
check(info.HasField("has_error") and not info.has_error, f"has_error must be present and false: {info}")
check(not info.HasField("system_message"), f"a finished start-up leaves no message: {info}")
check(not info.is_logged_in and info.user_name == "", f"nobody is signed in: {info}")

web = web_call("GetSystemInfo", empty(), pb.SystemInfoResult, token=None)
check(web.status == 0 and len(web.replies) == 1 and web.replies[0].is_system_ready,
      f"gRPC-web GetSystemInfo: {web.status} {web.message}")

client = Client()
runtime = client.call("GetRuntimeInfo", empty())
device = client.call("GetSystemSettings", empty()).device_name
check(runtime.product_name == f"Tavrin2({device})", f"product_name {runtime.product_name!r}")
check(re.fullmatch(r"\S+ Build \d\d-\d\d-\d\d \d\d:\d\d:\d\d", runtime.product_version),
      f"product_version {runtime.product_version!r}")
check(runtime.cloudapi_version == "0.8.19 Build 25-05-15 18:29:05",
      f"cloudapi_version {runtime.cloudapi_version!r}")
check(re.fullmatch(r"linux \S+( \(.+\))? on \S+", runtime.os_info), f"os_info {runtime.os_info!r}")

running = client.call("GetRunningInfo", empty())
check(running.memory_usage_kb > 0, f"memory of a running process: {running}")
check(running.uptime_secs > 0, f"uptime: {running}")
check(running.cpu_usage >= 0, f"cpu usage: {running}")
check(running.db_dir_cache_count == 0, f"persistence is off: nothing counted in the database: {running}")
print("ok")
