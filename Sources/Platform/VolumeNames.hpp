#pragma once

#include <string>

namespace platform {

// How a volume tells names apart: whether two spellings of a name are one file there.
enum class NameFolding {
    // Each byte-wise spelling is a file of its own (or the volume could not be asked).
    none,
    // Case and Unicode composition are folded: "Big", "BIG" and "big" are one file, and so are "é"
    // composed and decomposed.
    caseAndComposition,
};

// How the volume holding `folder` tells names apart. Only a volume that says it is
// case-insensitive folds; one that cannot be asked answers `none`, which never counts two files
// as one.
NameFolding nameFolding(const std::string& folder);

} // namespace platform
