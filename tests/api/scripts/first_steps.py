"""The commands of the README's "First steps", run as a new user runs them:
from the working folder WORK (which holds `scripts` and the data folder
`data` of the running service, so TAVRIN_HOME is left unset) in bash, one
by one. The values a reader puts in place of the README's own (the local
folder, the WebDAV server and its sign-in, the port) are this test's.
Every command must have a check below, so the README cannot grow a step
that nobody runs.

FILES maps each file of the tree the test set up (a path of the virtual
tree) to the path of its content on disk; DEV_FUSE says whether the mount
steps can run; RUN_AS, when set, names the normal user who runs the
commands (and the service)."""

import json
import os
import re
import shlex
import subprocess
import sys
import time

README = os.environ["README"]
WORK = os.environ["WORK"]
FILES = json.loads(os.environ["FILES"])
DEV_FUSE = os.environ["DEV_FUSE"] == "1"
PORT = os.environ["PORT"]
HTTPS_PORT = os.environ["HTTPS_PORT"]
RUN_AS = os.environ.get("RUN_AS", "")

PLACEHOLDERS = {
    "/srv/music": os.environ["LOCAL_FOLDER"],
    "https://dav.example.com/dav": os.environ["DAV_URL"],
    '"alice"': json.dumps(os.environ["DAV_USER"]),
    '"secret"': json.dumps(os.environ["DAV_PASSWORD"]),
    "127.0.0.1:19798": f"127.0.0.1:{PORT}",
    "19799": HTTPS_PORT,
}
# Each mount step names one of these.
MOUNT_MARKS = ('"mount_point": "T:"', "data/drives/")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def section_commands():
    """The shell commands of the README's "First steps" section: the lines
    of its sh blocks, continuation lines joined, comments left out."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^## First steps\n(.*?)(?=^## )", text, re.S | re.M)
    if not found:
        sys.exit('the README has no "## First steps" section')
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", found.group(1), re.S | re.M):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                commands.append(line)
    return commands


def folder_names():
    """The names each folder of the set-up tree holds."""
    names = {}
    for path in FILES:
        parts = path.strip("/").split("/")
        for depth in range(len(parts)):
            names.setdefault("/" + "/".join(parts[:depth]), set()).add(parts[depth])
    return names


def content(tree_path):
    with open(FILES[tree_path], "rb") as f:
        return f.read()


def run(command):
    environment = {k: v for k, v in os.environ.items() if k != "TAVRIN_HOME"}
    as_user = []
    if RUN_AS:
        # In the user's own folder, as their own login would have it.
        environment["HOME"] = WORK
        as_user = ["setpriv", f"--reuid={RUN_AS}", f"--regid={RUN_AS}", "--init-groups"]
    return subprocess.run(as_user + ["bash", "-c", command], cwd=WORK, env=environment,
                          capture_output=True, text=True, timeout=300)


# What the steps wrote through the drive, by the path they wrote it to.
WRITTEN = {}


def first_argument(command):
    return json.loads(shlex.split(command)[2])


def check_reply_success(command, output):
    reply = json.loads(output)
    check(reply.get("success") is True and reply.get("error_message") == "",
          f"{command}: answered {reply}")


def check_listing(command, output):
    request = json.loads(shlex.split(command)[2])
    expected = folder_names().get(request["path"])
    if not check(expected is not None, f"{command}: the test has no folder {request['path']}"):
        return
    listed = {item["name"] for line in output.splitlines() for item in json.loads(line)["cloud_files"]}
    check(expected <= listed, f"{command}: listed {sorted(listed)}, expected {sorted(expected)}")


def check_ls(command, output):
    folders = shlex.split(command)[1:]
    # Given several folders, ls names each ("folder:") before its entries.
    folder = folders[0] if len(folders) == 1 else None
    listed = {folder: set()} if folder else {}
    for line in output.splitlines():
        if line.endswith(":"):
            folder = line[:-1]
            listed[folder] = set()
        elif line and folder:
            listed[folder].add(line)
    for local in folders:
        if not check(local.startswith("data/drives/T"), f"{command}: {local} is not in the mount"):
            continue
        tree = "/" + local[len("data/drives/T"):].strip("/")
        check(folder_names()[tree] <= listed.get(local, set()),
              f"{command}: {local} lists {sorted(listed.get(local, set()))}")


def check_rclone(command, output):
    listed = set(output.splitlines())
    expected = {path.lstrip("/") for path in FILES}
    check(expected <= listed, f"{command}: lists {sorted(listed)}, expected {sorted(expected)}")


def check_stream(command, output):
    words = shlex.split(command)
    target = os.path.join(WORK, words[words.index("-o") + 1])
    tree = "/" + words[-1].split("/true/", 1)[1]
    with open(target, "rb") as f:
        check(f.read() == content(tree), f"{command}: the fetched file differs from {tree}")
    os.remove(target)


def check_encrypted_folder(command, output):
    asked = first_argument(command)
    made = json.loads(output)["folder_created"]
    check(made["name"] == asked["folder_name"] and made["is_unlock_saved"] == asked["save_password"],
          f"{command}: made {made}")


def check_written(command, output):
    text, path = re.fullmatch(r'echo "(.*)" > (\S+)', command).groups()
    WRITTEN[path] = text + "\n"
    shown = run(f"cat {path}")
    check(shown.returncode == 0 and shown.stdout == WRITTEN[path], f"{command}: reads back {shown.stdout!r}")


def check_read_back(command, output):
    path = shlex.split(command)[1]
    check(output == WRITTEN.get(path), f"{command}: read {output!r}, written {WRITTEN.get(path)!r}")


def check_empty_reply(command, output):
    check(json.loads(output) == {}, f"{command}: answered {output}")


def check_backup_status(command, output):
    source = first_argument(command)
    check(json.loads(output)["backup"]["source_path"] == source, f"{command}: answered {output}")


def backup_source_names(command):
    """The names the backup's source holds, for a listing of its destination
    "<folder>/<source name>-backup"."""
    return folder_names()["/" + shlex.split(command)[1].split("/")[-1].removesuffix("-backup")]


def check_backup_copy(command, output):
    expected = backup_source_names(command)
    check(expected <= set(output.split()), f"{command}: lists {output.split()}, expected {sorted(expected)}")


def backup_copied(command, answer):
    return answer.returncode == 0 and backup_source_names(command) <= set(answer.stdout.split())


def check_certificate(command, output):
    for name in ("data/cert.pem", "data/key.pem"):
        check(os.path.getsize(os.path.join(WORK, name)) > 0, f"{command}: no {name}")


def check_https_settings(command, output):
    with open(os.path.join(WORK, "data", "config.toml"), encoding="utf-8") as f:
        config = f.read()
    for line in (f"https_port = {HTTPS_PORT}", f'cert_file = "{WORK}/data/cert.pem"',
                 f'key_file = "{WORK}/data/key.pem"'):
        check(line in config.splitlines(), f"{command}: config.toml lacks {line}:\n{config}")


def check_restarted(command, output):
    check(output == "", f"{command}: printed {output!r}")


def check_upload_list(command, output):
    reply = json.loads(output)
    check(isinstance(reply.get("upload_files", []), list) and "upload_speed" in reply,
          f"{command}: answered {reply}")


def check_copy_tasks(command, output):
    reply = json.loads(output)
    check(isinstance(reply.get("copy_tasks", []), list), f"{command}: answered {reply}")


def check_settings(command, output):
    check(json.loads(output) == {}, f"{command}: answered {output}")
    asked = json.loads(shlex.split(command)[2])
    settings = json.loads(run("scripts/tavrin-api GetSystemSettings").stdout)
    for key, value in asked.items():
        # 64-bit integers come back as JSON strings.
        check(str(settings.get(key)) == str(value), f"{command}: {key} reads back as {settings.get(key)!r}")


def check_accounts(command, output):
    listed = {(item["name"], item["user_name"]) for item in json.loads(output).get("cloud_apis", [])}
    check(("LocalFsAPI", os.environ["LOCAL_FOLDER"]) in listed, f"{command}: lists {sorted(listed)}")


def check_account_removed(command, output):
    check_reply_success(command, output)
    listed = json.loads(run("scripts/tavrin-api GetAllCloudApis").stdout).get("cloud_apis", [])
    check(all(item["name"] != "LocalFsAPI" for item in listed), f"{command}: still listed: {listed}")


CHECKS = [
    (r"^scripts/tavrin-api (APIAddLocalFolder|APILoginWebDav|AddMountPoint|Unmount|RemoveMountPoint|"
     r"LockEncryptedFile|UnlockEncryptedFile) ", check_reply_success),
    (r"^scripts/tavrin-api CreateEncryptedFolder ", check_encrypted_folder),
    (r'^echo ".*" > data/drives/\S+$', check_written),
    (r"^cat data/drives/\S+$", check_read_back),
    (r"^scripts/tavrin-api BackupAdd ", check_empty_reply),
    (r"^scripts/tavrin-api BackupGetStatus ", check_backup_status),
    (r"^ls data/drives/\S+-backup$", check_backup_copy),
    (r"^openssl req -x509 ", check_certificate),
    (r"^sed -i .*data/config\.toml$", check_https_settings),
    (r"^scripts/tavrin-api RestartService$", check_restarted),
    (r"^curl -f .*-o \S+ https://127\.0\.0\.1:\d+/static/", check_stream),
    (r"^scripts/tavrin-api GetUploadFileList ", check_upload_list),
    (r"^scripts/tavrin-api GetCopyTasks$", check_copy_tasks),
    (r"^scripts/tavrin-api SetSystemSettings ", check_settings),
    (r"^scripts/tavrin-api GetAllCloudApis$", check_accounts),
    (r"^scripts/tavrin-api RemoveCloudAPI ", check_account_removed),
    (r"^scripts/tavrin-api GetSubFiles '", check_listing),
    (r"^ls ", check_ls),
    (r"^rclone lsf -R :webdav: ", check_rclone),
    (r"^curl -f -o \S+ http://127\.0\.0\.1:\d+/static/", check_stream),
]

RUN_AGAIN_UNTIL = {check_backup_copy: backup_copied}


def run_set():
    """The packages `scripts/install-deps run` (what `make run` runs) installs."""
    with open(os.path.join(os.path.dirname(README), "scripts", "install-deps"), encoding="utf-8") as f:
        found = re.search(r'^RUN="(.*?)"', f.read(), re.S | re.M)
    return set(found.group(1).split()) if found else set()


def package_of(program):
    """The Debian package that holds `program` as found on PATH; None for a
    shell builtin or a program of an essential package (always there)."""
    path = subprocess.run(["bash", "-c", f"type -P {shlex.quote(program)}"], capture_output=True, text=True).stdout
    if not path.strip():
        return None
    # Debian 12 merged /bin into /usr/bin; dpkg may know a file by either.
    name = os.path.basename(os.path.realpath(path.strip()))
    package = ""
    for candidate in (os.path.realpath(path.strip()), f"/bin/{name}", f"/usr/bin/{name}"):
        owner = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if owner.returncode == 0:
            package = owner.stdout.split(":", 1)[0].strip()
            break
    if not package:
        return None
    essential = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True, text=True)
    return None if essential.stdout.strip() == "yes" else package


def check_installed_by_make_run(commands):
    """Every program the steps run comes with `make run`; scripts/tavrin-api
    needs Debian's gRPC and protobuf modules and protoc."""
    installed = run_set()
    needed = {"python3-grpcio", "python3-protobuf", "protobuf-compiler"}
    for command in commands[1:]:
        program = shlex.split(command)[0]
        if program.startswith("scripts/"):
            continue
        package = package_of(program)
        if package:
            needed.add(package)
    missing = sorted(needed - installed)
    check(not missing, f"make run does not install what the first steps run: {missing}")

commands = section_commands()
if not commands or commands[0] != "make run":
    sys.exit(f'the first steps do not begin with "make run": {commands[:1]}')
check_installed_by_make_run(commands)
text = "\n".join(commands)
for placeholder in PLACEHOLDERS:
    check(placeholder in text, f"the first steps no longer use {placeholder} (the test puts its own in)")
# The running service stands for "make run".
for command in commands[1:]:
    if not DEV_FUSE and any(mark in command for mark in MOUNT_MARKS):
        print(f"without /dev/fuse, not run: {command}")
        continue
    for placeholder, value in PLACEHOLDERS.items():
        command = command.replace(placeholder, value)
    checker = next((c for pattern, c in CHECKS if re.search(pattern, command)), None)
    if not check(checker is not None, f"no check for the README command: {command}"):
        continue
    answer = run(command)
    # A step whose result comes later (copies go through the upload queue
    # after its delay) is run again until it is there, as a reader would
    # look again.
    wait = RUN_AGAIN_UNTIL.get(checker)
    deadline = time.monotonic() + 240
    while wait and not wait(command, answer) and time.monotonic() < deadline:
        time.sleep(1)
        answer = run(command)
    if not check(answer.returncode == 0, f"{command}: exit code {answer.returncode}\n{answer.stderr}"):
        continue
    try:
        checker(command, answer.stdout)
    except (ValueError, KeyError, IndexError, OSError) as error:
        check(False, f"{command}: {error!r} on the output\n{answer.stdout}")

if failures:
    sys.exit("\n".join(failures))
print("ok")
