"""CopyFile calls that their client gives up after a deadline of its own
(0 to 200 ms), on the account at ACCOUNT whose files are stored in the
folder STORAGE. Each call copies the COUNT files of the account's folder
"src" (file i holds content(i)), each a source of its own, into a fresh
folder "d<ms>". Once begun, a copy runs to its end, so each destination
ends with none of the files or all of them, byte for byte.

A second CopyFile of the same files into the same folder, made without a
deadline, waits for the first one's name locks: it is refused as taken
when the first one copied, and copies everything itself when the first one
never began; so what it leaves is the first copy's end or its own whole
copy, and a copy cut short shows as files missing.
"""

import os

import grpc

from tavrin_api import Client, expect, file_content, pb

client = Client()
account = os.environ["ACCOUNT"]
storage = os.environ["STORAGE"]
count = int(os.environ["COUNT"])
deadlines_ms = [0, 1, 2, 5, 10, 20, 30, 50, 75, 100, 150, 200]


def content(index):
    return bytes((index * 7 + i * 13) % 251 for i in range(2048 + index))


def name(index):
    return f"f{index:03}.bin"


def sources():
    return [f"{account}/src/{name(i)}" for i in range(count)]


def copied(ms):
    """(files stored whole, files missing or wrong) in the copy of "d<ms>"."""
    whole, other = 0, []
    for i in range(count):
        if file_content(os.path.join(storage, f"d{ms}", name(i))) == content(i):
            whole += 1
        else:
            other.append(name(i))
    return whole, other


def copy(ms, timeout):
    request = pb.CopyFileRequest(the_file_paths=sources(), dest_path=f"{account}/d{ms}")
    try:
        client.call("CopyFile", request, timeout=timeout)
        return "OK"
    except grpc.RpcError as error:
        return error.code().name


for ms in deadlines_ms:
    client.call("CreateFolder", pb.CreateFolderRequest(parent_path=account, folder_name=f"d{ms}"))
expect(sorted(client.listed_names(f"{account}/src")) == [name(i) for i in range(count)],
       f"the source folder lists {client.listed_names(account + '/src')}")

answers = {}
for ms in deadlines_ms:
    answers[ms] = copy(ms, max(ms, 0.5) / 1000)
    expect(answers[ms] in ("OK", "DEADLINE_EXCEEDED"), f"CopyFile given up after {ms} ms: {answers[ms]}")
expect(any(answer == "DEADLINE_EXCEEDED" for answer in answers.values()), f"no call was given up: {answers}")

ends = {}
for ms in deadlines_ms:
    second = copy(ms, 300)
    expect(second in ("OK", "ALREADY_EXISTS"), f"the second CopyFile into d{ms}: {second}")
    whole, other = copied(ms)
    expect(not other, f"d{ms} (first call {answers[ms]}, second {second}): {whole} files whole, "
                      f"{len(other)} missing or wrong, e.g. {other[:5]}")
    ends[ms] = "all" if second == "ALREADY_EXISTS" else "none"
print("ends by deadline:", ends)
print("ok")
