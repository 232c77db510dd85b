// Opening a protected blob. Input: any bytes as a blob under a fixed key;
// then the input sealed under that key (the first 12 bytes as the nonce).
// Rules: a sealed blob opens to the data it was made from, and changing any
// one byte of it makes opening fail.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/os/linux/device_linux.hpp"

using namespace zelk::os::posix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BlobKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7 + 1);
    const std::span<const std::uint8_t> input(data, size);
    (void)open_blob(key, input);

    if (size < kNonceSize + 1) return 0;
    BlobNonce nonce{};
    std::copy_n(data, kNonceSize, nonce.begin());
    const auto plain = input.subspan(kNonceSize + 1);
    auto sealed = seal_blob(key, nonce, plain);
    FUZZ_CHECK(sealed.has_value());
    const auto opened = open_blob(key, *sealed);
    FUZZ_CHECK(opened.has_value() && std::ranges::equal(*opened, plain));

    // The byte after the nonce picks which byte of the blob to change.
    auto changed = *sealed;
    changed[data[kNonceSize] % changed.size()] ^= 0x01;
    FUZZ_CHECK(!open_blob(key, changed).has_value());
    return 0;
}
