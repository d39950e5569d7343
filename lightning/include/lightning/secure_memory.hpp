// Containers for secrets (keys, seeds, phrases, passwords) that wipe their memory when it is
// released, including the buffers left behind when they grow.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace ln {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

using SecureStringBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

//! A string for secrets. Heap buffers are wiped by the allocator; the destructor also wipes the
//! inline small-string buffer, which never reaches the allocator.
class SecureString : public SecureStringBase {
public:
    using SecureStringBase::SecureStringBase;
    SecureString() = default;
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) noexcept = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) noexcept = default;
    explicit SecureString(std::string_view text) : SecureStringBase(text.data(), text.size()) {}
    ~SecureString() { OPENSSL_cleanse(data(), capacity()); }

    std::string_view view() const noexcept { return {data(), size()}; }
};

}  // namespace ln
