"""GetWebhookConfigs while the webhook folder fails half-way through its
listing: an answer (with what was read), not a broken call."""

from tavrin_api import Client, empty, expect

client = Client()
answer = client.status("GetWebhookConfigs", empty())
expect(answer[0] == "OK", f"GetWebhookConfigs: {answer}")
print("ok")
