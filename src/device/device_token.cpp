/*
 * Keeps the device token in device.json. Writing trims the token, checks its form, protects its
 * bytes through a TokenProtection, Base64-encodes the blob and writes it as the `device` member to
 * a temporary file, which then replaces device.json. Reading reverses these steps and also accepts
 * a stored value that already has the token's form. Each failure yields nothing or false without
 * error text; device_token_get and device_token_set bind the steps to the real path and per-user
 * protection.
 */
#include "device/device_token.hpp"

#include <array>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "config/app_config.hpp"
#include "device/app_data.hpp"

namespace zelk::device {

namespace fs = std::filesystem;

namespace {

bool is_token_part(std::string_view part) {
    if (part.size() < 10 || part.size() > 40) return false;
    for (const char c : part) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a hard read error rejects the contents. An empty file gives "", which the JSON step
    // then refuses.
    if (in.bad()) return std::nullopt;
    return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool is_valid_device_token(std::string_view text) {
    if (text.size() < 3 || text.substr(0, 3) != kDeviceTokenPrefix) return false;
    const std::string_view rest = text.substr(3);
    // The first '.' splits the two parts, so a second '.' falls in the second part and fails its
    // character check.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    return is_token_part(rest.substr(0, dot)) && is_token_part(rest.substr(dot + 1));
}

std::optional<DeviceState> deserialize_device_state(std::string_view text) {
    using nlohmann::json;
    int device_members = 0;
    const json::parser_callback_t count_device = [&](int depth, json::parse_event_t event, json& parsed) {
        // The parsed object keeps one value per key, so a duplicated `device` key is only visible
        // while parsing. Keys at depth 1 are the top-level object's own.
        if (event == json::parse_event_t::key && depth == 1 && parsed == "device") ++device_members;
        return true;
    };
    const json doc = json::parse(text, count_device, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || device_members != 1) return std::nullopt;
    const auto it = doc.find("device");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return DeviceState{it->get<std::string>()};
}

std::string serialize_device_state(const DeviceState& state) { return nlohmann::json{{"device", state.device}}.dump(); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t left = bytes.size() - i;
    // This handles the one or two leftover bytes. For example, 4D 61 gives v = 0x4D6100, the
    // indices 19, 22 and 4, then one '=', so "TWE=".
    if (left > 0) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (left == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Padding is required, so every valid text is a multiple of 4 long, and "" decodes to no
    // bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            // '=' is recognized only at the end of the last group; anywhere else base64_value
            // rejects it.
            if (text[i + 3] == '=') ++pad;
            if (pad == 1 && text[i + 2] == '=') ++pad;
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            const int d = base64_value(text[i + k]);
            if (d < 0) return std::nullopt;
            v = (v << 6) | std::uint32_t(d);
        }
        // Shifting in zero bits for the padding places the bytes as in a full group. For example,
        // "TWF=" leaves 01 in the low byte and is rejected, while "TWE=" gives 4D 61.
        v <<= 6 * pad;
        // The bits after the last whole byte must be zero (canonical form).
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(std::uint8_t(v >> 16));
        if (pad < 2) out.push_back(std::uint8_t(v >> 8));
        if (pad < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

std::optional<fs::path> device_json_path() {
    auto folder = app_data_dir();
    if (!folder) return std::nullopt;
    return *folder / "device.json";
}

fs::path device_json_temp_path(const fs::path& device_json) {
    fs::path temp = device_json;
    // "device.json" becomes "device.json.tmp" in the same folder.
    temp.replace_extension("json.tmp");
    return temp;
}

TokenProtection user_protection() {
    // The owner is static, so both capture-less lambdas use the same identifier and product name
    // for protecting and for unprotecting.
    static constexpr os::ProtectionOwner owner{config::kIdentifier, config::kProductName};
    return {[](std::span<const std::uint8_t> data) { return os::protect_for_user(data, owner); },
            [](std::span<const std::uint8_t> blob) { return os::unprotect_for_user(blob, owner); }};
}

std::optional<std::string> read_device_token(const std::optional<fs::path>& file, const TokenProtection& protection) {
    if (!file) return std::nullopt;
    const auto text = read_whole_file(*file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto state = deserialize_device_state(*text);
    if (!state) return std::nullopt;

    const std::string_view stored = trim_unicode_white_space(state->device);
    if (is_valid_device_token(stored)) return std::string(stored);  // written in the clear by an earlier version

    const auto blob = base64_decode(stored);
    if (!blob) return std::nullopt;
    const auto plain = protection.unprotect(*blob);
    if (!plain) return std::nullopt;
    const std::string_view token(reinterpret_cast<const char*>(plain->data()), plain->size());
    // The unprotected bytes must be UTF-8 and, once trimmed, must have the token's form; otherwise
    // nothing is returned.
    if (!is_valid_utf8(token)) return std::nullopt;
    const std::string_view trimmed = trim_unicode_white_space(token);
    if (!is_valid_device_token(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

bool write_device_token(const std::optional<fs::path>& file, std::string_view token,
                        const TokenProtection& protection) {
    const std::string_view trimmed = trim_unicode_white_space(token);
    // The form is checked before anything on disk changes. The trimmed text is what gets stored,
    // so a later read returns exactly it.
    if (!is_valid_device_token(trimmed)) return false;
    if (!file) return false;

    std::error_code ignored;
    // Errors are ignored here; the result depends only on the steps that follow.
    fs::create_directories(file->parent_path(), ignored);

    const auto blob = protection.protect(bytes_of(trimmed));
    if (!blob) return false;
    const std::string json = serialize_device_state({base64_encode(*blob)});

    // The content goes to the temporary file first, so a failed write touches only that file and
    // not device.json.
    const fs::path temp = device_json_temp_path(*file);
    if (!os::write_file_synced(temp, json)) return false;
    return os::replace_file(temp, *file).has_value();
}

// The path is resolved on every call. When it cannot be resolved, get returns nothing and set
// returns false.
std::optional<std::string> device_token_get() { return read_device_token(device_json_path(), user_protection()); }

bool device_token_set(const std::string& token) {
    return write_device_token(device_json_path(), token, user_protection());
}

}  // namespace zelk::device
