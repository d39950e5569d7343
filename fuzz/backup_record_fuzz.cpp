// Any bytes as a backup a peer returned: the record decoder gives a record or an error, never a
// crash, and a record that reads writes back to exactly its bytes (nothing a copy says is lost or
// read two ways). The same bytes as a whole blob are refused or opened, never more.
#include "backup/backup_blob.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto record = ln::backup::decode_record(bytes)) {
        auto written = ln::backup::encode_record(*record);
        if (!written || !std::ranges::equal(*written, bytes)) __builtin_trap();
    }
    static const auto key = [] {
        const std::vector<std::uint8_t> seed(32, 0x42);
        return ln::backup::BackupKey::from_master(ln::bip32::ExtendedPrivateKey::from_seed(seed).value(),
                                                  ln::Network::Regtest)
            .value();
    }();
    std::vector<std::uint8_t> blob(bytes.begin(), bytes.end());
    if (!blob.empty()) blob.resize(ln::backup::BLOB_SIZE, 0);
    (void)ln::backup::open_backup(key, blob);
    return 0;
}
