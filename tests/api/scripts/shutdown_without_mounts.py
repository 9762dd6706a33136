"""ShutdownService with a mount-point watcher configured and nothing
mounted: the unmount step announces an empty list, which makes no webhook
request. Keeps its sink open until the process has had time to end."""

import time

from mount_webhook import watch_mounts
from tavrin_api import Client, empty, expect

client = Client()
received = watch_mounts(client)
client.call("ShutdownService", empty())
# The shutdown waits about a second for the webhook queue before it ends.
time.sleep(4)
expect(received == [], f"webhook requests without a mount: {received}")
print("no requests")
