"""ListLogFiles lists the non-empty files directly in the log folder, newest
first; sub-folders, empty files and symbolic links stay out."""

import os

from system_checks import check
from tavrin_api import HOME, Client, empty

log_dir = os.path.join(HOME, "log")
os.makedirs(os.path.join(log_dir, "sub"), exist_ok=True)
with open(os.path.join(log_dir, "sub", "inner.log"), "w") as f:
    f.write("inside a sub-folder\n")
open(os.path.join(log_dir, "empty.log"), "w").close()
old = os.path.join(log_dir, "old.log")
with open(old, "w") as f:
    f.write("twelve bytes")
os.utime(old, ns=(978307200_123456789, 978307200_123456789))  # 2001-01-01
os.symlink(old, os.path.join(log_dir, "link.log"))

files = Client().call("ListLogFiles", empty()).log_files
names = [f.url for f in files]
check("old.log" in names, f"a written log file is listed: {names}")
for left_out in ["sub", "inner.log", "empty.log", "link.log"]:
    check(left_out not in names, f"{left_out} must not be listed: {names}")
served = {name for name in os.listdir(log_dir)
          if os.path.isfile(os.path.join(log_dir, name))
          and not os.path.islink(os.path.join(log_dir, name))
          and os.path.getsize(os.path.join(log_dir, name)) > 0}
check(served == set(names), f"the service's own log files: {sorted(served)} != {sorted(names)}")

times = [(f.modified_time.seconds, f.modified_time.nanos) for f in files]
check(times == sorted(times, reverse=True), f"newest first: {list(zip(names, times))}")
entry = files[names.index("old.log")]
check(entry.file_size == 12, f"size of old.log: {entry.file_size}")
check((entry.modified_time.seconds, entry.modified_time.nanos) == (978307200, 123456789),
      f"modified time of old.log: {entry.modified_time}")
check(names[-1] == "old.log", f"the oldest file comes last: {names}")
print("ok")
