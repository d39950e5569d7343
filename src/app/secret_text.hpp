// Emptying a secret string so that none of its bytes stay in memory.
#pragma once

#include "lightning/secure_memory.hpp"

#include <openssl/crypto.h>

namespace korvalt::app {

//! Overwrites the whole buffer (the inline one too) and leaves the string empty.
inline void wipe(ln::SecureString& text) {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

}  // namespace korvalt::app
