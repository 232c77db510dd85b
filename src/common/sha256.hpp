// SHA-256 (OpenSSL on Linux, BCrypt on Windows; the build picks the
// implementation file).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One digest fed in pieces. Thread: one at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    // The digest; nothing when it could not be made. Call once.
    std::optional<Sha256Digest> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `data` in one call; nothing when it could not be made.
inline std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
    Sha256 digest;
    digest.update(data);
    return digest.finish();
}

}  // namespace zelk
