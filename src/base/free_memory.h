// Giving memory the allocator holds free back to the system, when there is much of it: after the
// lists of a patch of many files (or a large kept patch's journal) are freed, the allocator keeps
// their pages, and a process that lives for months would hold them all that time. Below the
// threshold nothing is done, so that the resident memory of an agent that handles small patches
// does not move with when it last gave some back.
#pragma once

#include <cstddef>

namespace vandrel::base {

inline constexpr std::size_t kFreeMemoryKept = std::size_t{8} << 20;

// Returns the allocator's free memory to the system when it holds more than `kept` bytes free.
void give_back_free_memory(std::size_t kept = kFreeMemoryKept);

}  // namespace vandrel::base
