/*
 * Returns a fixed sample of the webhook configuration in TOML, with its placeholders such as
 * {device_name} left unfilled. The section and key names are the ones that
 * deserialize_webhook_config looks up, so a key renamed on one side has to be renamed on the
 * other.
 */
#include "webhooks/config_template.hpp"

namespace cloudapi::webhooks {

// The view refers to a string literal with static storage, so it stays valid for the whole run and
// the caller has nothing to free.
std::string_view webhook_config_template() {
    // The TOML delimiter ends the literal only at its own closing mark, so quotes and parentheses
    // in the text need no escapes. Order matters inside: a key belongs to the last table header
    // above it, so url, method, enabled and body must stay above their section's ".headers" table,
    // and base_url and enabled above "default_headers". The reader requires "enabled" in all three
    // sections and "url" in both watchers. The bodies are ''' strings, in which TOML handles no
    // escapes and drops the first line break, so the JSON stands as written and starts at its
    // brace.
    static constexpr std::string_view kTemplate = R"TOML(
# global variables
# {device_name} - The name of the device
# {user_name} - Current user name
# {version} - The version of the application

# global parameters
[global_params]
# The base URL of the server to send the data to, the server must be able to receive POST requests
base_url = "http://localhost:8080/v1"
# Whether the webhook is enabled
enabled = false

# The default http headers
[global_params.default_headers]
content-type = "application/json"
user-agent = "tavrin2/{version}"
authorization = "basic {usernameandpassword}"

# File system watcher webhook configuration
[file_system_watcher]
# The URL of the server to send the data to, the server must be able to receive POST requests
url = "{base_url}/file_notify?device_name={device_name}&user_name={user_name}"
# http method, can be "GET" or "POST", if not specified, the default value is POST
method = "POST"
# Whether the file system watcher is enabled
enabled = true
# The body to be sent to the server can be a JSON string
# The following is a sample template for the data to be sent
# the json string should contain at least an array of file changes, each file change item shoud contain the following fields
# {event_category} - The category of the event is "file"
# {event_name} - The name of the event is "notify"
# {action} - The action of file change (create, delete, rename)
# {is_dir} - Whether the file is a directory (false: file, true: directory)
# {source_file} - The source file's path of the action
# {destination_file} - The destination file's path of the action, only valid for action rename(move)
body = '''
{
  "device_name": "{device_name}",
  "user_name": "{user_name}",
  "version": "{version}",
  "event_category": "{event_category}",
  "event_name": "{event_name}",
  "event_time": "{event_time}",
  "send_time": "{send_time}",
  "data": [
      {
        "action": "{action}",
        "is_dir": "{is_dir}",
        "source_file": "{source_file}",
        "destination_file": "{destination_file}"
      }
  ]
}
'''
# specify additional http headers for the file system watcher request if required, headers with same name will override in the default headers
[file_system_watcher.headers]
additional_header = "value"

# mount point watcher configuration
[mount_point_watcher]
# The URL of the server to send the data to, the server must be able to receive POST requests
url = "{base_url}/mount_notify?device_name={device_name}&user_name={user_name}&type={event_name}"
# http method
method = "POST"
# Whether the mount point watcher is enabled
enabled = true
# The body to be sent to the server can be a JSON string
# The following is a sample template for the data to be sent
# the mount_point_watcher should contain at least an array of mount point changes, each mount point change item shoud contain the following fields
# {event_category} - The category of the event is "mount_point"
# {event_name} - The name of the event is "mount" or "unmount"
# {action} - The action of mount point change (mount, unmount)
# {mount_point} - The mount point's path of the action
# {status} - The status of the action (true for success, false for failed)
# {reason} - The failed reason, empty string means success
body = '''
{
  "device_name": "{device_name}",
  "user_name": "{user_name}",
  "version": "{version}",
  "event_category": "{event_category}",
  "event_name": "{event_name}",
  "event_time": "{event_time}",
  "send_time": "{send_time}",
  "data": [
      {
        "action": "{action}",
        "mount_point": "{mount_point}",
        "status": "{status}",
        "reason": "{reason}"
      }
  ]
}
'''
# specify additional http headers for the file system watcher request if required, headers with same name will override in the default headers
[mount_point_watcher.headers]
user-agent = "tavrin2/{version}/mount"
)TOML";
    // The literal opens with a line break after its delimiter; dropping that one character makes
    // the text start at "# global variables".
    return kTemplate.substr(1);
}

}  // namespace cloudapi::webhooks
