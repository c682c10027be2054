#pragma once

// The signature check the verifier and the installer both run on a bundle.

#include "PelKit/Core/Proc.hpp"

#include <optional>
#include <string>

namespace pelkit {

// How long `codesign --verify` may take on a bundle, in seconds.
inline constexpr double kCodesignVerifyTimeout = 300;

// Whether codesign explains a failed check on standard error (--verbose=2), for a record that shows it.
enum class CodesignDetail { plain, verbose };

// `codesign --verify --deep --strict` of the bundle at `bundlePath`, and its answer. Nothing when no
// codesign tool is found: whether that stops anything is the caller's to say. Throws what Proc::run
// throws (a launch failure, the time-out).
std::optional<ProcResult> codesignVerify(const std::string& bundlePath,
                                         CodesignDetail detail = CodesignDetail::plain);

} // namespace pelkit
