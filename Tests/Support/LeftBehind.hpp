#pragma once

// A fake tool that starts a child and exits, leaving the child to run on in the tool's process
// group, as a tool's helper may. The tool publishes its pid (its group's id) in "leader" and the
// child's in "child", each written elsewhere and moved into place, in the folder `state`.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <sys/types.h>

namespace pelsupport {

enum class LeftOutput {
    kept,   // the child writes to the tool's standard output and error, held open after the tool exits
    closed, // the child's output goes to /dev/null: nothing of the tool is open once it has exited
};

inline void PrintTo(LeftOutput output, std::ostream* os) {
    *os << (output == LeftOutput::kept ? "output kept" : "output closed");
}

// sh code: starts `childBody` (sh code) in a child with the output as `output` says, publishes the
// two pids in `state`, prints "started" and exits 0.
std::string leavesChildBehind(const std::filesystem::path& state, const std::string& childBody,
                              LeftOutput output);

// The pid published in `file`; -1 (and a test failure) when it does not appear in half a minute.
pid_t publishedPid(const std::filesystem::path& file);

// Whether no process is left in the group `group` (kill(-group, 0) answers ESRCH). A member that
// has become a zombie counts until whoever inherited it reaps it.
bool groupGone(pid_t group);

// Waits for `done` as long as a broken build may take (half a minute); its last answer.
bool eventually(const std::function<bool()>& done);

} // namespace pelsupport
