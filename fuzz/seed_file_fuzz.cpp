// Any bytes as seed.json: the reader returns a value or an error, never crashes or hangs.
#include "storage/seed_vault.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto seed = korvalt::EncryptedSeed::from_json_text(text);
    if (seed) {
        auto again = korvalt::EncryptedSeed::from_json_text(seed->to_json_text());
        if (!again || again->salt != seed->salt || again->nonce != seed->nonce || again->ciphertext != seed->ciphertext)
            __builtin_trap();
    }
    return 0;
}
