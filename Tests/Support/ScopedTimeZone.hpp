/*
 * Holds TZ at a given zone while the object lives; tzset after each change makes the C library's
 * time conversions read the new value.
 */
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pelsupport {

// Sets TZ for the scope (and back).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // An unset TZ leaves old_ empty, so the destructor unsets it again.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

} // namespace pelsupport
