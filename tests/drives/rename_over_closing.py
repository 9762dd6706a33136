"""Files renamed through /dav over others whose writer has just closed them
on the drive, then deleted through /dav, for waiting_tree_changes_test.cpp.

    rename_over_closing.py MOUNTED_FOLDER TREE_FOLDER WRITERS ROUNDS

WRITERS clients at once, each in its own subfolder <K> of the folder, for
ROUNDS rounds: write <K>/w<N>.bin and then <K>/c<N>.bin on the drive; the
moment c<N>.bin is closed (the drive's release of it still under way) a
MOVE of w<N>.bin over c<N>.bin (Overwrite: T) goes to /dav, and then a
DELETE of c<N>.bin. Even rounds delete; odd ones read c<N>.bin back over
/dav instead. Prints one JSON object: the rounds whose MOVE, DELETE or read
answered otherwise than the change asked for. The calls use the data
folder of $TAVRIN_HOME."""

import base64
import http.client
import json
import os
import sys
import threading

import tavrin_api as api


def written(name):
    return (name.encode() + b" written on the drive\n") * 4000


def writer(mounted, tree, rounds, faults):
    os.makedirs(mounted, exist_ok=True)
    connection = http.client.HTTPConnection("127.0.0.1", api.service_port(), timeout=120)
    auth = {"Authorization": "Basic " + base64.b64encode(("user:" + api.device_token()).encode()).decode()}

    def dav(method, name, headers=None):
        connection.request(method, "/dav" + tree + "/" + name, headers=dict(auth, **(headers or {})))
        response = connection.getresponse()
        return response.status, response.read()

    for number in range(rounds):
        source, target = "w%d.bin" % number, "c%d.bin" % number
        with open(os.path.join(mounted, source), "wb") as handle:
            handle.write(written(source))
        with open(os.path.join(mounted, target), "wb") as handle:
            handle.write(written(target))
        status, _ = dav("MOVE", source, {"Destination": "/dav" + tree + "/" + target, "Overwrite": "T"})
        if status != 204:
            faults.append("MOVE %s/%s over %s: %d" % (tree, source, target, status))
            continue
        if number % 2 == 0:
            status, _ = dav("DELETE", target)
            if status != 204:
                faults.append("DELETE %s/%s: %d" % (tree, target, status))
        else:
            status, body = dav("GET", target)
            if status != 200 or body != written(source):
                faults.append("GET %s/%s: %d, %d bytes" % (tree, target, status, len(body)))


def main(mounted, tree, writers, rounds):
    faults = []
    threads = [threading.Thread(target=writer, args=(os.path.join(mounted, str(k)), "%s/%d" % (tree, k), rounds,
                                                     faults)) for k in range(writers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps({"faults": sorted(faults)}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
