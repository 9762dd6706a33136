/*
 * Has the kernel fault in the executable segments of each loaded object, found through
 * dl_iterate_phdr, and adds up the bytes.
 */
#include "kit/code_pages.hpp"

#include <cstdint>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kit/runtime.hpp"

namespace cloudapi::kit {

namespace {

int map_object_code(dl_phdr_info* info, std::size_t, void* mapped) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        // madvise needs a page-aligned start, so the range grows outwards: with 4096-byte pages,
        // 0x1234 to 0x2100 becomes 0x1000 to 0x3000.
        const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
        // A refused segment is just left out of the sum.
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ) == 0) {
            *static_cast<std::size_t*>(mapped) += end - start;
        }
    }
    // Zero lets dl_iterate_phdr go on; any other value ends the walk here.
    return 0;
}

Task<void> map_code_pages_in_background() {
    co_await main_runtime().spawn_blocking([] { map_code_pages(); });
}

}  // namespace

std::size_t map_code_pages() {
    std::size_t mapped = 0;
    ::dl_iterate_phdr(map_object_code, &mapped);
    return mapped;
}

void start_mapping_code_pages() { main_runtime().spawn(map_code_pages_in_background()); }

}  // namespace cloudapi::kit
