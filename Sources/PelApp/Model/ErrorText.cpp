/*
 * Turns a captured exception into display text: a PelError becomes its display text, any other
 * std::exception becomes its what(), and anything else becomes "unknown error".
 */
#include "PelApp/Model/ErrorText.hpp"

#include "PelKit/Core/Models.hpp"

namespace pelapp {

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const pelkit::PelError& e) {
        return pelkit::displayText(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace pelapp
