// The 128-bit number the wallet uses to name a channel, and its text form (32 lower-case hex
// digits, zero padded) that the channel rows show and the close command sends back.
#pragma once

#include "lightning/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalt {

struct UserChannelId {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    bool operator==(const UserChannelId&) const = default;

    //! Exactly 32 lower-case hex digits.
    std::string to_hex() const;

    //! Reads an unsigned hex number of up to 128 bits; leading zeros are ignored and an empty
    //! text (or only zeros) is 0. Errors: "invalid digit found in string",
    //! "number too large to fit in target type".
    static ln::Result<UserChannelId> parse_hex(std::string_view text);
};

}  // namespace korvalt
