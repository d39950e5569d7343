/*
 * Fills buffers with random bytes, from the operating system or from OpenSSL's generator, and
 * draws bounded integers from the latter. A failing source ends the process, so callers cannot go
 * on with a partly filled buffer.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

namespace ln::crypto {

namespace {
[[noreturn]] void die(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}
}  // namespace

void os_random_bytes(std::span<std::uint8_t> out) {
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        die("the system random source failed");
#else
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may return fewer bytes than asked for, so the loop goes on from filled; an
        // interrupted call is repeated.
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            die("the system random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
#endif
}

void secure_random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) die("the secure random generator failed");
}

std::uint64_t secure_uniform_at_most(std::uint64_t bound) {
    // Here bound + 1 would wrap to 0 and the modulo would divide by zero; any 64-bit value will
    // do, so one draw is enough.
    if (bound == std::numeric_limits<std::uint64_t>::max()) {
        std::uint64_t v;
        secure_random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
        return v;
    }
    const std::uint64_t range = bound + 1;
    // Largest multiple of `range` that fits: values at or above it are drawn again.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
    for (;;) {
        std::uint64_t v;
        secure_random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
        // For bound 9, range is 10 and limit is 5 below the maximum: the top six values are
        // redrawn, or remainders 0 to 5 would come up more often.
        if (v < limit) return v % range;
    }
}

}  // namespace ln::crypto
