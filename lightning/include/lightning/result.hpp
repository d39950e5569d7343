// Errors as values for the node library: every fallible call returns Result<T>, whose error
// carries a plain English message meant for a person.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ln {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

//! Shorthand for returning a failure: `return fail("peer sent garbage");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace ln
