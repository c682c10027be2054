#pragma once

namespace pelkit {

// What a downloaded update file is, as Installer::detectFormat finds it (Installer::Format).
enum class ArchiveFormat { zip, dmg, targz, tbz, pkg, unknown };

} // namespace pelkit
