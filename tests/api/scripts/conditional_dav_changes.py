"""Two clients of one file of a WebDAV account (the apache2 share SHARE,
under "/dav"): one through the service's /dav, the other straight to the
server (APACHE_PORT, APACHE_USER, APACHE_PASSWORD). A change the service is
asked to make on a condition (If-Match, If-None-Match) is judged by the
file as the server holds it now: a tag read before the other client's
change is refused with 412 (no lost update), a tag just read is taken, also
when the folder was listed again between the read and the change."""

import base64
import http.client
import os

from tavrin_api import Client, PORT, device_token, empty, expect, pb, wait_until

client = Client()
share = os.environ["SHARE"]


def request(port, method, path, authorization, body=None, headers=None):
    """(status, ETag, body) of one request."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=100)
    connection.request(method, path, body=body, headers=dict(headers or {}, Authorization=authorization))
    response = connection.getresponse()
    answer = (response.status, response.getheader("ETag"), response.read())
    connection.close()
    return answer


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


OURS = basic("user", device_token())
THEIRS = basic(os.environ["APACHE_USER"], os.environ["APACHE_PASSWORD"])


def ours(method, name, body=None, headers=None):
    return request(PORT, method, "/dav/dav/" + name, OURS, body, headers)


def theirs(method, name, body=None):
    return request(int(os.environ["APACHE_PORT"]), method, "/dav/" + name, THEIRS, body)


def at_server(name):
    try:
        with open(os.path.join(share, name), "rb") as handle:
            return handle.read()
    except OSError:
        return None


def uploaded(name, content):
    wait_until(lambda: client.call("GetUploadFileCount", empty()).value == 0 and at_server(name) == content,
               f"{name} uploaded as {content!r}", 120, lambda: at_server(name))


def listed_again():
    list(client.stream("GetSubFiles", pb.ListSubFileRequest(path="/dav", force_refresh=True)))


status, _, _ = ours("PUT", "doc.txt", b"first version")
expect(status in (201, 204), f"first PUT: {status}")
uploaded("doc.txt", b"first version")
listed_again()
_, read_before, _ = ours("HEAD", "doc.txt")

status, _, _ = theirs("PUT", "doc.txt", b"changed by the other client")
expect(status in (201, 204), f"the other client's PUT: {status}")
status, _, _ = ours("PUT", "doc.txt", b"lost update", {"If-Match": read_before})
expect(status == 412, f"a PUT with the tag read before the other client's change: {status}")
expect(at_server("doc.txt") == b"changed by the other client", f"the server holds {at_server('doc.txt')!r}")

status, fresh, body = ours("GET", "doc.txt")
expect((status, body) == (200, b"changed by the other client"), f"GET after the refusal: {status} {body!r}")
status, _, _ = ours("PUT", "doc.txt", b"second version", {"If-Match": fresh})
expect(status in (200, 204), f"a PUT with the tag just read: {status}")

# The tag read while the upload may still be under way holds once it has
# ended and the folder was listed again.
_, while_uploading, _ = ours("HEAD", "doc.txt")
uploaded("doc.txt", b"second version")
listed_again()
_, after_listing, _ = ours("HEAD", "doc.txt")
expect(after_listing == while_uploading, f"tag {while_uploading} became {after_listing} at a listing")
status, _, _ = ours("PUT", "doc.txt", b"third version", {"If-Match": while_uploading})
expect(status in (200, 204), f"a PUT with a tag read before the listing: {status}")
uploaded("doc.txt", b"third version")

# A file the other client made that this side has not listed yet.
status, _, _ = theirs("PUT", "new.txt", b"made by the other client")
expect(status in (201, 204), f"the other client's new file: {status}")
status, _, _ = ours("PUT", "new.txt", b"would replace it", {"If-None-Match": "*"})
expect(status == 412, f"a PUT with If-None-Match * over the other client's new file: {status}")
expect(at_server("new.txt") == b"made by the other client", f"new.txt holds {at_server('new.txt')!r}")
print("ok")
