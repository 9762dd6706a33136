// The dispatcher threads of one FUSE session: each reads a request from the
// device and serves it; a thread is added while every other one is busy,
// up to the thread limit. A thread whose request was answered by its
// deadline (its callback does not return) is written off: it no longer
// counts against the limit, so the mount goes on answering, and when the
// session ends it is not waited for. Only the destructor waits for it.
//
// Lock: lock_ is a leaf.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

struct fuse_session;

namespace cloudapi::drives::fuse_host {

class DispatchLoop {
public:
    // Threads written off beyond the limit: past them a mount whose
    // callbacks all hang takes no more threads.
    static constexpr unsigned kMaxWrittenOff = 64;

    DispatchLoop(fuse_session* session, unsigned max_threads);
    DispatchLoop(const DispatchLoop&) = delete;
    DispatchLoop& operator=(const DispatchLoop&) = delete;
    // Waits for every thread, written off or not.
    ~DispatchLoop();

    // Serves until the session ends; returns once every thread that is not
    // written off has ended. 0, or the negative errno that ended it.
    int run();
    // A thread's request was answered by its deadline.
    void write_off();
    // A written-off thread's callback came back.
    void returned();
    // Whether written-off threads are still inside their callbacks.
    bool has_written_off() const;
    // The loop whose thread calls (null on other threads).
    static DispatchLoop* current();

private:
    void start_thread();
    void work();

    fuse_session* const session_;
    const unsigned max_threads_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::list<std::thread> threads_;
    unsigned running_ = 0;
    unsigned idle_ = 0;
    unsigned written_off_ = 0;
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace cloudapi::drives::fuse_host
