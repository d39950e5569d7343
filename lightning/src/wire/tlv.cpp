/*
 * Converts between raw TLV bytes and record lists. Reading stops at the first broken rule and
 * returns no partial list; writing puts the records into the order that reading demands.
 */
#include "wire/tlv.hpp"

#include <algorithm>
#include <string>

namespace ln::wire {

Result<std::vector<TlvRecord>> read_tlv_stream(ByteView stream,
                                               const std::function<bool(std::uint64_t)>& is_known) {
    Reader r(stream);
    std::vector<TlvRecord> records;
    while (!r.at_end()) {
        TlvRecord record;
        std::uint64_t length = 0;
        if (!r.bigsize(record.type)) return fail(std::string("tlv type: ") + r.error());
        if (!r.bigsize(length)) return fail(std::string("tlv length: ") + r.error());
        // Checked before the value is read, so a huge claimed length is refused before it is cast
        // or used.
        if (length > r.remaining()) return fail("tlv value truncated");
        // Using <= refuses repeated types as well as falling ones.
        if (!records.empty() && record.type <= records.back().type)
            return fail("tlv types not strictly increasing (" + std::to_string(record.type) + ")");
        if (record.type % 2 == 0 && !is_known(record.type))
            return fail("unknown even tlv type " + std::to_string(record.type));
        r.bytes(record.value, static_cast<std::size_t>(length));
        records.push_back(std::move(record));
    }
    return records;
}

Result<void> write_tlv_stream(Writer& w, std::vector<TlvRecord> records) {
    // Sorting places equal types side by side, and the duplicate check finishes before the first
    // write, so a failure leaves the writer untouched.
    std::ranges::sort(records, {}, &TlvRecord::type);
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i].type == records[i - 1].type)
            return fail("duplicate tlv type " + std::to_string(records[i].type));
    for (const auto& record : records) {
        w.bigsize(record.type);
        w.bigsize(record.value.size());
        w.bytes(record.value);
    }
    return {};
}

}  // namespace ln::wire
