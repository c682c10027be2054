#pragma once

// A watch's `next` that waits the same time before every check:
//
//     Proc::run(tool, args, 30, Proc::Watch{check, pelsupport::every(5ms)});

#include <chrono>
#include <functional>

namespace pelsupport {

inline std::function<std::chrono::milliseconds()> every(std::chrono::milliseconds wait) {
    return [wait] { return wait; };
}

} // namespace pelsupport
