// The body of a download thread's task.
#pragma once

#include "transfers/download/download_thread.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::download {

using kit::Task;

// Pass after pass: ends when stopped or after a fatal error (leaving the
// thread table when the Downloader's last error is fatal); pauses 200 ms
// after an error; otherwise takes its next range and fetches it, or waits
// for work while there is none.
Task<void> run_download_thread(DownloadThreadPtr thread);

}  // namespace cloudapi::transfers::download
