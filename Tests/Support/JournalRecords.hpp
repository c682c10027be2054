#pragma once

// What a journal wrote, read back from its day file.

#include "PelKit/Core/Journal.hpp"

#include "Support/TempDir.hpp"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pelsupport {

// The day file's lines in order, once every queued record is written.
inline std::vector<std::string> journalLines(pelkit::Journal& journal) {
    journal.flush();
    std::vector<std::string> out;
    std::istringstream in(readText(journal.file().filePath()));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The journal's records without the fields the journal adds itself (the event name kept).
inline std::vector<pelkit::Json> journalEvents(pelkit::Journal& journal) {
    std::vector<pelkit::Json> out;
    for (const auto& line : journalLines(journal)) {
        pelkit::Json j = pelkit::Json::parse(line);
        j.erase("ts");
        j.erase("run");
        j.erase("schemaVersion");
        out.push_back(std::move(j));
    }
    return out;
}

} // namespace pelsupport
