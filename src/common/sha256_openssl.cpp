// SHA-256 on OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "common/sha256.hpp"

namespace zelk {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A failed allocation or init leaves ok false, and every later call checks ok first.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    // This short-circuits: after one failed update, no later data reaches the context.
    state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

void Sha256::update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<Sha256Digest> Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The digest counts only when all 32 bytes were written. Either way ok is cleared, so finish
    // works once.
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
        state_->ok = false;
        return std::nullopt;
    }
    state_->ok = false;
    return digest;
}

}  // namespace zelk
