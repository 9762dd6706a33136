"""config.toml edited by hand while the service runs: a mount change keeps
the edited settings and replaces only the mount points; a file that no longer
reads refuses the change and stays as it is. MOUNT_DIR and OTHER_DIR are empty
folders for mounts."""

import os

from tavrin_api import expect, pb

import tavrin_api as api

client = api.Client()
mount_dir = os.environ["MOUNT_DIR"]
other_dir = os.environ["OTHER_DIR"]
config = os.path.join(api.HOME, "config.toml")


def read_config():
    with open(config, encoding="utf-8") as handle:
        return handle.read()


def write_config(text):
    with open(config, "w", encoding="utf-8") as handle:
        handle.write(text)


edited = read_config().replace("[webconfig]\n", "[webconfig]\nhttps_port = 18443\n"
                               "cert_file = \"/etc/tavrin/cert.pem\"\nkey_file = \"/etc/tavrin/key.pem\"\n", 1)
write_config(edited)
expect(client.call("AddMountPoint", pb.MountOption(mount_point=mount_dir, source_dir="/", name="t")).success,
       "AddMountPoint failed")
saved = read_config()
for line in ("https_port = 18443", 'cert_file = "/etc/tavrin/cert.pem"', 'key_file = "/etc/tavrin/key.pem"',
             f'mount_point = "{mount_dir}"'):
    expect(line in saved, f"{line} is not in the saved file:\n{saved}")

broken = saved.replace("https_port = 18443", "https_port = \"not a port\"")
write_config(broken)
code, text = client.status("AddMountPoint", pb.MountOption(mount_point=other_dir, source_dir="/", name="u"))
expect(code != "OK", f"AddMountPoint over an unreadable config.toml answered {code} {text}")
expect("config.toml changed on disk and cannot be read: " in text and text.endswith("; the mount was not saved"),
       f"the error does not say so: {text}")
expect(read_config() == broken, "the unreadable file was overwritten")
write_config(saved)
for point in (other_dir, mount_dir):
    client.status("Unmount", pb.MountPointRequest(mount_point=point))
    expect(client.call("RemoveMountPoint", pb.MountPointRequest(mount_point=point)).success,
           f"RemoveMountPoint {point} failed")
expect(mount_dir not in read_config() and "https_port = 18443" in read_config(),
       f"removing the mount point:\n{read_config()}")
print("ok")
