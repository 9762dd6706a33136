"""What the system scripts share: a check that ends the script with a
message, and the settings message as a plain dictionary."""

import sys

from google.protobuf import json_format


def check(condition, text):
    if not condition:
        print("FAILED:", text)
        sys.exit(1)


def as_dict(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True,
                                     use_integers_for_enums=True)
