// Test helper: the message of a failed Result, or a marker when it unexpectedly succeeded, so
// that a wrong success shows up as a readable mismatch instead of undefined behaviour.
#pragma once

#include "lightning/result.hpp"

#include <string>

namespace ln::test {

template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("<succeeded>") : result.error().message;
}

}  // namespace ln::test
