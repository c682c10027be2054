/*
 * Runs codesign's deep, strict check on one bundle, finding the tool through Proc::which, adding
 * --verbose=2 on request and passing the bundle path as the last argument.
 */
#include "PelKit/Core/Codesign.hpp"

#include <vector>

namespace pelkit {

std::optional<ProcResult> codesignVerify(const std::string& bundlePath, CodesignDetail detail) {
    const std::optional<std::string> codesign = Proc::which("codesign");
    if (!codesign) return std::nullopt;
    std::vector<std::string> args{"--verify", "--deep", "--strict"};
    if (detail == CodesignDetail::verbose) args.emplace_back("--verbose=2");
    args.push_back(bundlePath);
    return Proc::run(*codesign, args, kCodesignVerifyTimeout);
}

} // namespace pelkit
