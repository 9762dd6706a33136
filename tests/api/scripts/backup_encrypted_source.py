"""A backup whose source is an encrypted folder of a local-folder account:
its stored folder holds the files under other names, so no disk watch can
follow it; the status says that its walks follow it, every
walking_through_interval_secs, and a file written into it later reaches the
destination by them. LOCAL_ROOT is the folder of the account "/local"."""

import os
import subprocess

from google.protobuf import wrappers_pb2

from tavrin_api import Client, device_token, expect, pb, service_port, wait_until

client = Client()
LOCAL = os.environ["LOCAL_ROOT"]


def put(path, data):
    url = f"http://127.0.0.1:{service_port()}/dav{path}"
    run = subprocess.run(["curl", "-s", "-g", "-f", "-u", f"user:{device_token()}", "-T", "-", url],
                         input=data, capture_output=True, timeout=120)
    expect(run.returncode == 0, f"PUT {path}: {run.returncode} {run.stderr!r}")


def info():
    return client.call("BackupGetStatus", wrappers_pb2.StringValue(value="/local/vault"))


client.call("CreateEncryptedFolder", pb.CreateEncryptedFolderRequest(
    parent_path="/local", folder_name="vault", password="backup vault"))
put("/local/vault/first.txt", b"first")
client.call("BackupAdd", pb.Backup(
    source_path="/local/vault",
    destinations=[pb.BackupDestination(destination_path="/local/vault-copy", is_enabled=True)],
    is_enabled=True, file_system_watch_enabled=True, walking_through_interval_secs=2))
copy = os.path.join(LOCAL, "vault-copy")
wait_until(lambda: os.path.exists(os.path.join(copy, "first.txt")), "the first copy", seconds=120)
said = [m.message for m in info().messages if "cannot be watched" in m.message]
expect(len(said) == 1 and "every 2 s" in said[0], f"the status says the walks follow it: {info()}")
put("/local/vault/later.txt", b"later")
wait_until(lambda: os.path.exists(os.path.join(copy, "later.txt")), "a later file by a walk", seconds=120)
print("ok")
