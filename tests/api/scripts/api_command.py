"""scripts/tavrin-api against the running service: replies as JSON (a
client-streaming call from a JSON array), a status as its code and message
with exit code 1, wrong command lines and requests with 2, a missing
package named with 3, a bounded wait for a unary reply, a data folder
without a device token, --list, --address with a host alone, the data
folder of its own checkout when run from elsewhere, and RestartService,
whose connection closes under the call, taken as its success (the service
is not supervised here: it ends with 127). The device token is never
printed.

LOCAL_FOLDER is an empty folder the script adds as an account."""

import base64
import json
import os
import shutil
import socket
import subprocess
import time

import tavrin_api
from tavrin_api import DEVICE_TOKEN, HOME, PORT, expect

COMMAND = os.path.join(os.path.dirname(os.path.realpath(tavrin_api.__file__)), "tavrin-api")
LOCAL_FOLDER = os.environ["LOCAL_FOLDER"]
SCRATCH = os.path.join(os.path.dirname(HOME), os.path.basename(HOME) + "-scratch")


def command(*args, env=None, timeout=60, program=COMMAND, cwd=None):
    environment = dict(os.environ, TAVRIN_HOME=HOME)
    environment.update(env or {})
    environment = {k: v for k, v in environment.items() if v is not None}
    run = subprocess.run([program, *args], capture_output=True, text=True, env=environment,
                         timeout=timeout, cwd=cwd)
    expect(DEVICE_TOKEN not in run.stdout + run.stderr, f"{args}: the device token was printed")
    return run


def scratch_folder(name, files):
    folder = os.path.join(SCRATCH, name)
    os.makedirs(folder, exist_ok=True)
    for file_name, text in files.items():
        with open(os.path.join(folder, file_name), "w", encoding="utf-8") as f:
            f.write(text)
    return folder


# A stand-in for the grpc module of a machine without python3-grpcio.
no_grpc = scratch_folder("no-grpc", {"grpc.py": 'raise ModuleNotFoundError("No module named \'grpc\'")\n'})
# A data folder of a service that never started: its port, no token.
tokenless = scratch_folder("tokenless", {"config.toml": f"[webconfig]\nhttp_port = {PORT}\n"})
# A peer that takes the connection and never answers.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(4)
silent_address = f"127.0.0.1:{silent.getsockname()[1]}"
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
closed_address = f"127.0.0.1:{closed.getsockname()[1]}"
closed.close()

# (arguments, extra environment, exit code, text in the standard output,
#  text in the standard error)
CASES = [
    (["GetSystemInfo"], {}, 0, '"is_system_ready": true', ""),
    (["GetSystemInfo", "{}", "--address", f"127.0.0.1:{PORT}"], {}, 0, '"is_system_ready": true', ""),
    (["FindFileByPath", '{"path": "/nothing"}'], {}, 1, "",
     'FindFileByPath failed: NOT_FOUND (5): find by path: "/nothing" not found under "/"'),
    (["GetAllCloudApis"], {"TAVRIN_HOME": tokenless}, 1, "",
     f"no device token in {tokenless}/device_token.txt"),
    (["GetAllCloudApis"], {"TAVRIN_HOME": tokenless}, 1, "", "UNAUTHENTICATED (16)"),
    (["GetSystemInfo", "--address", closed_address], {}, 1, "",
     f"is the service running and listening on {closed_address}?"),
    (["GetSystemInfo", "--address", silent_address, "--timeout", "1"], {}, 1, "",
     "GetSystemInfo failed: DEADLINE_EXCEEDED (4)"),
    (["PushMessage", "--address", silent_address, "--stream-timeout", "1"], {}, 1, "",
     "PushMessage failed: DEADLINE_EXCEEDED (4)"),
    (["BackupGetStatus", '"no such backup"'], {}, 1, "", "BackupGetStatus failed: NOT_FOUND (5)"),
    (["NoSuchMethod"], {}, 2, "", "no API method is named 'NoSuchMethod'"),
    (["GetSubFiles", '{"path": 1'], {}, 2, "", "the request is not a tavrin.ListSubFileRequest in JSON"),
    (["GetSubFiles", '{"pth": "/"}'], {}, 2, "", 'has no field named "pth"'),
    (["GetSubFiles", '["/"]'], {}, 2, "", "tavrin.ListSubFileRequest in JSON: it is written as a JSON object"),
    (["BackupGetStatus", '{"value": "x"}'], {}, 2, "", "the request is not a google.protobuf.StringValue in JSON"),
    (["WriteToFileStream", '{"file_handle": 1}'], {}, 2, "", "WriteToFileStream takes a JSON array of requests"),
    (["GetSystemInfo", "--timeout", "0"], {}, 2, "", "--timeout must be a positive number of seconds"),
    ([], {}, 2, "", "name an API method (--list names them all)"),
    (["GetSystemInfo", "--address", "127.0.0.1"], {}, 0, '"is_system_ready": true', ""),
    (["RestartService", "--address", closed_address], {}, 1, "",
     f"is the service running and listening on {closed_address}?"),
    (["--list"], {}, 0,
     "APIAddLocalFolder tavrin.AddLocalFolderRequest {local_folder_path} -> tavrin.OperationResult\n", ""),
    (["--list"], {}, 0,
     "WriteToFileStream stream tavrin.WriteFileRequest {file_handle, start_pos, length, buffer, close_file}", ""),
    # A wrapper type is written as its bare value, the form the call takes.
    (["--list"], {}, 0,
     "BackupGetStatus google.protobuf.StringValue a bare JSON string such as '\"text\"' -> tavrin.BackupStatus\n",
     ""),
    (["GetSystemInfo"], {"PYTHONPATH": no_grpc}, 3, "",
     "python3-grpcio (the Python module grpc) is not installed: install the Debian package python3-grpcio"),
    (["GetSystemInfo"], {"PATH": "/nonexistent"}, 3, "",
     "protoc (it generates the API messages from proto/tavrin.proto) is not installed: "
     "install the Debian package protobuf-compiler"),
]
for args, env, code, out, err in CASES:
    run = command(*args, env=env)
    expect(run.returncode == code and out in run.stdout and err in run.stderr,
           f"tavrin-api {args} {env}: exit code {run.returncode}, expected {code}\n"
           f"stdout: {run.stdout}\nstderr: {run.stderr}")

# A unary reply is one JSON document; a streamed one a JSON object a line.
run = command("APIAddLocalFolder", json.dumps({"local_folder_path": LOCAL_FOLDER}))
expect(json.loads(run.stdout) == {"success": True, "error_message": ""}, f"APIAddLocalFolder: {run.stdout}")
name = os.path.basename(LOCAL_FOLDER)
run = command("GetSubFiles", '{"path": "/"}')
lines = run.stdout.splitlines()
expect(run.returncode == 0 and lines and all(json.loads(line).keys() == {"cloud_files"} for line in lines),
       f"GetSubFiles: {run.stdout}")
listed = [item["full_path"] for line in lines for item in json.loads(line)["cloud_files"]]
expect(f"/{name}" in listed, f"GetSubFiles lists {listed}")

# A client-streaming call takes its requests as a JSON array (bytes in base64).
run = command("CreateFile", json.dumps({"parent_path": f"/{name}", "file_name": "written.txt"}))
expect(run.returncode == 0, f"CreateFile: {run.stderr}")
handle = json.loads(run.stdout)
blocks = [{"file_handle": handle, "start_pos": 0, "length": 4, "buffer": base64.b64encode(b"one ").decode()},
          {"file_handle": handle, "start_pos": 4, "length": 3, "buffer": base64.b64encode(b"two").decode(),
           "close_file": True}]
run = command("WriteToFileStream", json.dumps(blocks))
expect(run.returncode == 0 and json.loads(run.stdout) == "7", f"WriteToFileStream: {run.stdout} {run.stderr}")
written = os.path.join(LOCAL_FOLDER, "written.txt")
for _ in range(200):
    if os.path.exists(written) and open(written, "rb").read() == b"one two":
        break
    time.sleep(0.05)
expect(open(written, "rb").read() == b"one two", "the streamed blocks did not reach the local folder")

# Every method is listed, one a line.
run = command("--list")
expect([line.split(" ")[0] for line in run.stdout.splitlines()] == tavrin_api.method_names(),
       f"--list: {run.stdout}")

# Run from a folder without ./data and without TAVRIN_HOME, the command
# takes the data folder of its own checkout: a copy of the command in a
# checkout of its own whose data folder is the service's.
checkout = os.path.join(SCRATCH, "checkout")
scripts = os.path.dirname(COMMAND)
os.makedirs(os.path.join(checkout, "scripts"), exist_ok=True)
os.makedirs(os.path.join(checkout, "proto"), exist_ok=True)
for name in ("tavrin-api", "tavrin_api.py"):
    shutil.copy2(os.path.join(scripts, name), os.path.join(checkout, "scripts", name))
shutil.copy2(tavrin_api.PROTO, os.path.join(checkout, "proto", "tavrin.proto"))
if not os.path.lexists(os.path.join(checkout, "data")):
    os.symlink(os.path.abspath(HOME), os.path.join(checkout, "data"))
elsewhere = scratch_folder("elsewhere", {})
run = command("GetAllCloudApis", env={"TAVRIN_HOME": None}, cwd=elsewhere,
              program=os.path.join(checkout, "scripts", "tavrin-api"))
expect(run.returncode == 0 and "cloud_apis" in run.stdout,
       f"from another folder: exit code {run.returncode}\nstdout: {run.stdout}\nstderr: {run.stderr}")

# Last: the serving process ends under the call, and that is its success.
run = command("RestartService")
expect(run.returncode == 0 and "the service restarts" in run.stderr,
       f"RestartService: exit code {run.returncode}\nstdout: {run.stdout}\nstderr: {run.stderr}")
print("ok")
