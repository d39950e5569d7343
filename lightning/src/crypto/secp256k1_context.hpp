// The library's one libsecp256k1 context, for the crypto wrappers only: randomised at creation,
// read-only afterwards, so any thread may use it.
#pragma once

#include <secp256k1.h>

namespace ln::crypto {

const secp256k1_context* secp256k1_shared_context();

}  // namespace ln::crypto
