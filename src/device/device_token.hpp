// The device-token store: the token the platform issued to this
// installation, kept protected for the current user in `device.json` in the
// application-data folder. The host only checks the token's form, stores it
// and returns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os.hpp"

namespace zelk::device {

// The prefix of every token the platform issues; fixed at build time.
inline constexpr std::string_view kDeviceTokenPrefix = ZELKCHAT_DEVICE_TOKEN_PREFIX_TEXT;
static_assert(kDeviceTokenPrefix.size() == 3 && kDeviceTokenPrefix[2] == '_',
              "the device-token prefix is 3 ASCII characters ending in '_'");

// The prefix, then 10 to 40 of [A-Za-z0-9_-], one '.', then 10 to 40 more.
bool is_valid_device_token(std::string_view text);

// The record kept in `device.json`.
struct DeviceState {
    std::string device;  // the protected token in Base64; in old files the token itself
};

// Any JSON object with a text member `device`; other members are ignored.
// Nothing for anything else, including a duplicated `device` member.
std::optional<DeviceState> deserialize_device_state(std::string_view text);
// The compact form: {"device":"..."} with no white space.
std::string serialize_device_state(const DeviceState& state);

// RFC 4648 Base64, standard alphabet, with padding. Decoding is strict:
// no white space, no missing or stray padding, no non-zero trailing bits.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The application-data folder joined with "device.json"; nothing when the
// folder cannot be resolved.
std::optional<std::filesystem::path> device_json_path();
// The path of a write's temporary file: "json" replaced by "json.tmp".
std::filesystem::path device_json_temp_path(const std::filesystem::path& device_json);

// How the token is protected at rest; the OS layer's per-user protection by default.
struct TokenProtection {
    std::function<zelk::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> protect;
    std::function<zelk::Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> unprotect;
};
TokenProtection user_protection();

// The store's steps on a given file. Reading never changes the file.
std::optional<std::string> read_device_token(const std::optional<std::filesystem::path>& file,
                                             const TokenProtection& protection);
bool write_device_token(const std::optional<std::filesystem::path>& file, std::string_view token,
                        const TokenProtection& protection);

// `device_token_get` command (synchronous, main thread): the stored token or nothing.
std::optional<std::string> device_token_get();
// `device_token_set` command (synchronous, main thread): true when stored.
bool device_token_set(const std::string& token);

}  // namespace zelk::device
