// The key our peer-stored backups are encrypted under. It comes from the recovery phrase alone,
// so a restored wallet can read what its peers return, on a branch of its own
// (m/9735'/coin'/2', beside the node key at 0' and the channel keys at 1') that no other key
// uses, stretched through HKDF so the branch key itself never touches the cipher.
#pragma once

#include "bitcoin/bip32.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <cstdint>

namespace ln::backup {

//! The branch under m/9735'/coin'/ that holds the backup key (0' is the node key, 1' the channel keys).
inline constexpr std::uint32_t BACKUP_KEY_BRANCH = 2;

class BackupKey {
public:
    //! Fails only where BIP 32 gives no key on the branch (probability below 2^-127).
    static Result<BackupKey> from_master(const bip32::ExtendedPrivateKey& master, Network network);

    //! The 32-byte ChaCha20-Poly1305 key.
    const SecureBytes& bytes() const { return key_; }

private:
    explicit BackupKey(SecureBytes key) : key_(std::move(key)) {}
    SecureBytes key_;
};

}  // namespace ln::backup
