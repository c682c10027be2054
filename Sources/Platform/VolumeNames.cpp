#include "Platform/VolumeNames.hpp"

#include <unistd.h>

namespace platform {

NameFolding nameFolding(const std::string& folder) {
#if defined(__APPLE__) && defined(_PC_CASE_SENSITIVE)
    // 0: case-insensitive. Such volumes also fold composition; a case-sensitive one may not, so
    // it folds nothing here.
    if (::pathconf(folder.c_str(), _PC_CASE_SENSITIVE) == 0) return NameFolding::caseAndComposition;
    return NameFolding::none;
#else
    // No volume here can be asked.
    (void)folder;
    return NameFolding::none;
#endif
}

} // namespace platform
