// A PUT over a file of a cloud storage whose content so far is only its
// local copy, waiting for its upload: the body becomes a fresh local copy
// of the file, switched in at once when it is whole and its upload is
// recorded. The copy it replaces is never written to: a PUT that fails
// leaves that content whole, and each read made before the switch reads the
// old version from it. A file whose content is (also) at its storage is
// written through its handle, as any write.
#pragma once

#include <memory>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using kit::VoidResult;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::fs::ProcessInfo;

class StagingFile;

// Whether a PUT over the entry switches in a fresh copy: a file of a cloud
// storage outside encrypted folders whose content is a local copy alone.
bool switches_content(const Entry& entry);

// Switches the staged body in as the entry's content and records its
// upload. The old local copy is deleted once the new upload is recorded and
// no handle of the file is open; otherwise it stays for the next start,
// which moves it to the recovery folder.
Task<VoidResult> switch_in_content(EntryPtr entry, std::shared_ptr<StagingFile> staged, ProcessInfo process);

}  // namespace cloudapi::web::dav_share
