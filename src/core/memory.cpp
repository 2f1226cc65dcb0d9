#include "core/memory_p.h"
#include "core/platform_p.h"

#include <cstdint>

namespace zq {

void adviseHugePages(const void* data, std::size_t size) {
    const std::uintptr_t hugePage = platform::hugePageSize();
    if (hugePage == 0 || size < 4 * hugePage)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (start + size) & ~(hugePage - 1);
    // Advice only: where the system refuses it, the buffer works as before.
    if (end > begin)
        platform::adviseHugePages(reinterpret_cast<void*>(begin), end - begin);
}

} // namespace zq
