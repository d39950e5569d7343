// The wallet's error value: a headline a person reads, with the underlying causes chained
// beneath it (outermost first). Screens show the headline alone.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace korvalt {

struct Error {
    std::string headline;
    std::vector<std::string> causes;

    //! An error whose headline wraps an underlying error, keeping the whole chain.
    static Error wrap(std::string headline, const Error& cause) {
        Error e{std::move(headline), {cause.headline}};
        e.causes.insert(e.causes.end(), cause.causes.begin(), cause.causes.end());
        return e;
    }
    //! An error whose headline is explained by one plain cause text.
    static Error with_cause(std::string headline, std::string cause) {
        return Error{std::move(headline), {std::move(cause)}};
    }

    //! "headline: cause: deeper cause", for diagnostics on the error stream.
    std::string describe() const {
        std::string out = headline;
        for (const auto& c : causes) out += ": " + c;
        return out;
    }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failure(std::string headline) { return std::unexpected(Error{std::move(headline), {}}); }
inline std::unexpected<Error> failure(std::string headline, std::string cause) {
    return std::unexpected(Error::with_cause(std::move(headline), std::move(cause)));
}

}  // namespace korvalt
