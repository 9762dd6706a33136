"""Mount points that would land where they must not, over the API against
real FUSE mounts. BASE holds the data folder (BASE/data), the folders of
temp_file_location (BASE/outside/files) and dir_cache_db_location
(BASE/cache-db), and the folders and links the test made: "real" with
the link "link-to-real", "via" (a link to "real2"), "to-data" (a link to
the data folder), "open" (mode 0777, not sticky) and "theirs" (another
user's). AUTO_POINT was in config.toml with auto_mount before the start.
Every refusal answers InvalidArgument, keeps nothing in the table and
mounts nothing; the allowed points mount on the resolved folder, and
while they are mounted neither temp_file_location nor
dir_cache_db_location may be set to a folder inside them."""

import os

from tavrin_api import Client, empty, expect, is_mount, pb, wait_until

client = Client()
base = os.environ["BASE"]
data = os.path.join(base, "data")
auto_point = os.environ["AUTO_POINT"]


def at(*parts):
    return os.path.join(base, *parts)


def listed():
    return {p.mount_point: p for p in client.call("GetMountPoints", empty()).mount_points}


def take_back(point):
    """Undoes a point the service accepted, so the next rows start clean."""
    client.status("Unmount", pb.MountPointRequest(mount_point=point))
    client.status("RemoveMountPoint", pb.MountPointRequest(mount_point=point))


# An auto_mount point given as a link was not followed at the start.
wait_until(lambda: auto_point in listed(), "the auto_mount point is listed")
auto = listed()[auto_point]
expect(not auto.is_mounted and "is a symbolic link" in auto.fail_reason and not is_mount(at("real")),
       f"the auto_mount link: {auto}")
take_back(auto_point)

refused = [
    (at("link-to-real"), "is a symbolic link"),
    (at("open", "mnt"), f"lies in {at('open')}, which other users may change"),
    (at("theirs", "mnt"), f"lies in {at('theirs')}, which another user owns"),
    (data, "is the data folder or lies inside it"),
    (os.path.join(data, "log"), "is the data folder or lies inside it"),
    (os.path.join(data, "drives"), "is the data folder or lies inside it"),
    (at("to-data", "temp"), "is the data folder or lies inside it"),
    (base, "holds the data folder"),
    (at("outside"), "holds the folder of temp_file_location"),
    (at("outside", "files"), "holds the folder of temp_file_location"),
    (at("cache-db"), "holds the folder of dir_cache_db_location"),
]
failures = []
for point, reason in refused:
    answer = client.status("AddMountPoint", pb.MountOption(mount_point=point, source_dir="/", name="r"))
    if answer[0] != "INVALID_ARGUMENT" or reason not in answer[1] or point in listed():
        failures.append(f"{point}: {answer}")
        take_back(point)
expect(not failures, "points not refused:\n" + "\n".join(failures))

allowed = [
    (at("via", "mnt"), at("real2", "mnt")),
    ("Z:", os.path.join(data, "drives", "Z")),
]
for point, folder in allowed:
    answer = client.status("AddMountPoint", pb.MountOption(mount_point=point, source_dir="/", name="a"))
    expect(answer == ("OK", "") and listed()[point].is_mounted and is_mount(folder),
           f"{point} on {folder}: {answer} {listed().get(point)}")
    # The service's own folders may not be put on a drive it serves.
    for setting in ["temp_file_location", "dir_cache_db_location"]:
        inside = os.path.join(folder, "kept-here")
        answer = client.status("SetSystemSettings", pb.SystemSettings(**{setting: inside}))
        client.status("SetSystemSettings", pb.SystemSettings(
            temp_file_location=at("outside", "files"), dir_cache_db_location=at("cache-db")))
        expect(answer[0] == "INVALID_ARGUMENT" and "must not lie inside a drive the service mounts" in answer[1],
               f"{setting} in the drive {point}: {answer}")
    take_back(point)
    expect(not is_mount(folder), f"{folder} still mounted")
print("ok")
