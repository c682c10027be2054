#pragma once

#include <cstddef>
#include <filesystem>

namespace pelsupport {

// How many descriptors the process holds open now (the listing's own counted each time, so two
// counts compare). For checks that a failure path closed what it opened.
inline std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

} // namespace pelsupport
