"""The start with a damaged "backup_config.json" (the test cut it in half):
an Error line names the file and the name it was set aside under, and the
next BackupAdd writes a new file beside it. With MISSING set the file was
never there: nothing about it is logged."""

import os

from service_reads import log_text
from tavrin_api import Client, data_folder, empty, expect, pb, wait_until

client = Client()
CONFIG = os.path.join(data_folder(), "backup_config.json")


def about_the_file():
    return [line for line in log_text().splitlines() if "backup_config.json" in line]


if os.environ.get("MISSING"):
    loud = [line for line in about_the_file() if "ERROR" in line.upper() or "WARN" in line.upper()]
    expect(not loud, f"a missing file is no error: {loud}")
else:
    wait_until(lambda: about_the_file(), "a line about the damaged file")
    lines = about_the_file()
    expect(any("ERROR" in line.upper() and CONFIG + ".bad" in line for line in lines),
           f"an Error line names the file and its new name: {lines}")
    expect(not client.call("BackupGetAll", empty()).backup_statuses, "no backup loaded")
    client.call("BackupAdd", pb.Backup(source_path="/local/src", is_enabled=False))
    with open(CONFIG, encoding="utf-8") as handle:
        expect('"/local/src"' in handle.read(), "the new settings file holds the new backup")
print("ok")
