// A PUT over a file of a cloud storage: the body becomes a fresh local
// copy of the file, switched in at once when it is whole and its upload is
// recorded. Neither the copy it replaces (which may hold content still
// waiting for its upload) nor the storage's object is written to: a PUT
// that fails leaves the file as it was, and each handle opened before the
// switch goes on reading the version it opened.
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
// storage outside encrypted folders.
bool switches_content(const Entry& entry);

// Switches the staged body in as the entry's content and records its
// upload. The old local copy is deleted once the new upload is recorded and
// no handle reads it, else at the last close of those that do (a crash
// before leaves it to the next start, which moves it to the recovery
// folder). A file at its storage gets a copy that stands in for its object,
// which the upload replaces.
Task<VoidResult> switch_in_content(EntryPtr entry, std::shared_ptr<StagingFile> staged, ProcessInfo process);

}  // namespace cloudapi::web::dav_share
