// SHA-256 on Windows' CNG (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "common/sha256.hpp"

namespace zelk {

namespace {

// The algorithm provider, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256_provider() {
    // Initialized once, thread-safely, on first use. When opening fails the handle stays null, so
    // every Sha256 made afterwards starts with ok false and its finish returns nothing.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
        return h;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // ok is false when either the provider or this hash object could not be made, and every later
    // call then does no work.
    bool ok = sha256_provider() && BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (state_->ok && !data.empty()) {
        // The data is fed in chunks of at most 0x40000000 bytes, so each length fits the ULONG the
        // call takes.
        const std::size_t n = std::min<std::size_t>(data.size(), 0x40000000);
        state_->ok = BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()), ULONG(n), 0) >= 0;
        data = data.subspan(n);
    }
}

void Sha256::update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<Sha256Digest> Sha256::finish() {
    Sha256Digest digest{};
    const bool ok = state_->ok && BCryptFinishHash(state_->hash, digest.data(), ULONG(digest.size()), 0) >= 0;
    // Clearing ok makes a second finish, or any later update, a no-op that yields nothing.
    state_->ok = false;
    if (!ok) return std::nullopt;
    return digest;
}

}  // namespace zelk
