#pragma once

// A watch's `next` that waits the same time before every check:
//
//     Proc::run(tool, args, 30, Proc::Watch{check, pelsupport::every(5ms)});
//
// and whether a process a watched tool started has ended.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <sys/types.h>

namespace pelsupport {

inline std::function<std::chrono::milliseconds()> every(std::chrono::milliseconds wait) {
    return [wait] { return wait; };
}

// Gone, or dead and waiting to be reaped by whoever inherited it.
inline bool hasEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

} // namespace pelsupport
