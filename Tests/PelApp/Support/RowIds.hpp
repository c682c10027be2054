#pragma once

// The identities of table rows, in their order: what the scan and state tests compare.

#include "PelApp/Model/AppRow.hpp"

#include <string>
#include <vector>

namespace pelapptest {

inline std::vector<std::string> idsOf(const std::vector<pelapp::AppRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

} // namespace pelapptest
