#include "backup/backup_key.hpp"

#include "bitcoin/network.hpp"
#include "crypto/hkdf.hpp"

#include <string_view>
#include <vector>

namespace ln::backup {
namespace {

// The purpose step shared with the node and channel keys; 9735 is Lightning's port.
constexpr std::uint32_t LIGHTNING_PURPOSE = 9735;
// Changing it makes every copy our peers hold unreadable.
constexpr std::string_view KEY_INFO = "korvalt peer storage backup key";

}  // namespace

Result<BackupKey> BackupKey::from_master(const bip32::ExtendedPrivateKey& master, Network network) {
    const std::vector<std::uint32_t> path = {LIGHTNING_PURPOSE | bip32::HARDENED,
                                             bitcoin::params(network).bip84_coin_type | bip32::HARDENED,
                                             BACKUP_KEY_BRANCH | bip32::HARDENED};
    auto branch = master.derive_path(path);
    if (!branch) return fail("could not derive the backup key: " + branch.error().message);
    return BackupKey(crypto::hkdf_sha256({}, branch->key().bytes(), crypto::as_bytes(KEY_INFO), 32));
}

}  // namespace ln::backup
