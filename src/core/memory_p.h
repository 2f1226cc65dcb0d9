#pragma once

#include <cstddef>

namespace zq {

/// Asks the system to back a large buffer with huge pages where it offers
/// them, so that filling a buffer of a hundred megabytes takes a few dozen
/// page faults instead of tens of thousands. Only the whole huge pages inside
/// [data, data + size) are advised; small buffers and systems without such
/// advice are left as they are.
void adviseHugePages(const void* data, std::size_t size);

} // namespace zq
