"""Deletes, creates and renames in large folders of a local-folder account
(/local, its folder LOCAL_ROOT) look each name up alone instead of listing
the whole folder for every path: "select all, delete" of a 20,000-file
folder answers well within its deadline (listing the folder once a path
took over a quarter of an hour), a DeleteFiles whose client gave up leaves
the service answering, and, where MOUNT_DIR is given, files made and
renamed through the drive in a large folder all arrive. Prints the times
of the issue's figures (informative, never judged)."""

import os
import time

import grpc

from tavrin_api import Client, expect, pb, wait_until

client = Client()
local = os.environ["LOCAL_ROOT"]
mount_dir = os.environ.get("MOUNT_DIR")
COUNT = 20000


def fill(folder, count):
    os.makedirs(os.path.join(local, folder))
    for i in range(count):
        with open(os.path.join(local, folder, f"f{i:05}.txt"), "wb"):
            pass
    return [f"/local/{folder}/f{i:05}.txt" for i in range(count)]


def delete_files(paths, timeout):
    start = time.monotonic()
    reply = client.call("DeleteFiles", pb.MultiFileRequest(path=paths), timeout=timeout)
    return reply, time.monotonic() - start


paths = fill("big", COUNT)
reply, took = delete_files(paths[:50], 120)
expect(reply.success, f"DeleteFiles of 50 files: {reply}")
print(f"DeleteFiles of 50 files of a {COUNT}-file folder: {took:.2f} s")
expect(len(os.listdir(os.path.join(local, "big"))) == COUNT - 50, "DeleteFiles of 50 files left them")

# Listing the folder once a path would take about 0.1 s a path here, well
# over the deadline; one look-up a path takes a few seconds.
reply, took = delete_files(paths[50:], 300)
expect(reply.success, f"select all, delete: {reply}")
print(f"DeleteFiles of the other {COUNT - 50} files: {took:.2f} s")
expect(os.listdir(os.path.join(local, "big")) == [], "select all, delete left files behind")

left = fill("left", COUNT)
try:
    client.call("DeleteFiles", pb.MultiFileRequest(path=left), timeout=0.5)
except grpc.RpcError as error:
    expect(error.code() == grpc.StatusCode.DEADLINE_EXCEEDED, f"a given-up DeleteFiles: {error.code()}")
seen = [None]


def settled():
    """Whether the folder kept its count since the last look (0.2 s ago)."""
    now = len(os.listdir(os.path.join(local, "left")))
    same = now == seen[0]
    seen[0] = now
    return same


wait_until(settled, "the given-up DeleteFiles settles", seconds=120)
print(f"files a DeleteFiles given up after 0.5 s still deleted: {COUNT - seen[0]} of {COUNT}")
names = client.listed_names("/local", timeout=30)
expect(sorted(names) == ["big", "left"], f"the service answers after a given-up DeleteFiles: {names}")

if mount_dir:
    added = client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="m"))
    expect(added.success, f"AddMountPoint: {added}")
    wait_until(lambda: os.path.isdir(os.path.join(mount_dir, "local")), "the mount shows /local")
    fill("small", 10)
    fill("many", 3000)
    for folder in ["small", "many"]:
        start = time.monotonic()
        for i in range(100):
            made = os.path.join(mount_dir, "local", folder, f"new{i:03}.tmp")
            with open(made, "wb") as handle:
                handle.write(b"x")
            os.rename(made, os.path.join(mount_dir, "local", folder, f"new{i:03}.txt"))
        print(f"create+rename of 100 files on the drive in a folder of {folder}: {time.monotonic() - start:.2f} s")
        on_disk = set(os.listdir(os.path.join(local, folder)))
        expect(all(f"new{i:03}.txt" in on_disk for i in range(100)), f"the drive's files reached {folder}")
        expect(not any(name.endswith(".tmp") for name in on_disk), f"a made name stayed in {folder}")
print("ok")
