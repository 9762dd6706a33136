// The one change listener that start-up registers with the file system: it
// hands every change of the tree on to the backups whose source holds it,
// to the webhooks' file feed and, as a push message, to every API
// subscriber. The mounted drives have the change already: it went to them
// as it was sent (vfs/change_events.hpp).
#pragma once

#include "vfs/change_events.hpp"

namespace cloudapi::service {

using kit::Task;
using vfs::ChangeEvent;
using vfs::ChangeListener;

class ChangeDispatcher : public ChangeListener {
public:
    Task<void> on_change(ChangeEvent event, bool notify_drives) override;
};

// Start-up: registers the dispatcher with the process-wide file system
// (building the file system if it does not exist yet).
void register_change_listener();

}  // namespace cloudapi::service
