#include "PelKit/UpdateSources/StringIndex.hpp"

#include <algorithm>
#include <cstring>

namespace pelkit {

std::string_view StringArena::keep(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > left_) {
        // A string longer than a block gets a block of its own; the current one stays in use.
        const std::size_t size = std::max(s.size(), kBlockSize);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        if (size == kBlockSize) {
            free_ = blocks_.back().get();
            left_ = size;
        } else {
            std::memcpy(blocks_.back().get(), s.data(), s.size());
            return {blocks_.back().get(), s.size()};
        }
    }
    std::memcpy(free_, s.data(), s.size());
    std::string_view kept(free_, s.size());
    free_ += s.size();
    left_ -= s.size();
    return kept;
}

} // namespace pelkit
