// The `device.json` reader, the strict Base64 decoder and the token form.
// Rules: an accepted record written back reads back the same; strict Base64
// has one spelling, so decoding then encoding gives the input again, and
// any bytes survive encoding then decoding; the token check agrees with a
// plain statement of the form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_token.hpp"
#include "fuzz_check.hpp"

using namespace zelk::device;

namespace {

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool token_form(std::string_view t) {
    if (!t.starts_with(kDeviceTokenPrefix)) return false;
    t.remove_prefix(kDeviceTokenPrefix.size());
    const auto dot = t.find('.');
    if (dot == std::string_view::npos) return false;
    const auto first = t.substr(0, dot), second = t.substr(dot + 1);
    const auto part_ok = [](std::string_view p) {
        if (p.size() < 10 || p.size() > 40) return false;
        for (char c : p)
            if (!token_char(c)) return false;
        return true;
    };
    return part_ok(first) && part_ok(second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto state = deserialize_device_state(text)) {
        const auto again = deserialize_device_state(serialize_device_state(*state));
        FUZZ_CHECK(again.has_value() && again->device == state->device);
    }

    if (const auto bytes = base64_decode(text)) FUZZ_CHECK(base64_encode(*bytes) == text);
    const std::vector<std::uint8_t> raw(data, data + size);
    FUZZ_CHECK(base64_decode(base64_encode(raw)) == raw);

    FUZZ_CHECK(is_valid_device_token(text) == token_form(text));
    return 0;
}
