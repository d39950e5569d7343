// TLV streams: splitting a stream into records under the rules every stream shares (minimal
// BigSize types and lengths, strictly increasing types, no unknown even type) and writing one.
#pragma once

#include "wire/codec.hpp"

#include <functional>

namespace ln::wire {

struct TlvRecord {
    std::uint64_t type = 0;
    std::vector<std::uint8_t> value;

    bool operator==(const TlvRecord&) const = default;
};

//! Splits `stream` into records. `is_known(type)` tells which types the caller understands;
//! an unknown even type fails the stream (it's ok to be odd), unknown odd records are returned
//! like the others so the caller can keep them.
Result<std::vector<TlvRecord>> read_tlv_stream(ByteView stream,
                                               const std::function<bool(std::uint64_t)>& is_known);

//! Writes records sorted by type. Fails on a duplicate type.
Result<void> write_tlv_stream(Writer& w, std::vector<TlvRecord> records);

}  // namespace ln::wire
