// Whether a FUSE mount stands at a folder, waiting for one, and dropping one.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

inline bool mounted(const std::filesystem::path& point) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        if (line.find(" " + point.string() + " ") != std::string::npos) return true;
    }
    return false;
}

// Polls every 50 ms, `tries` times at the most.
inline bool wait_for_mount(const std::filesystem::path& point, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (mounted(point)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A lazy unmount of whatever FUSE mount stands at `point`.
inline void lazy_unmount(const std::filesystem::path& point) {
    (void)std::system(("fusermount3 -u -z '" + point.string() + "' 2>/dev/null").c_str());
}

}  // namespace bench
