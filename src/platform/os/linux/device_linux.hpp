// The pure parts of the Linux device services (machine identifier, per-user
// protection, autostart entry), exposed for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os.hpp"

namespace zelk::os::posix {

// ---- machine identifier --------------------------------------------------------------

// The files read_machine_identifier tries, in order.
std::span<const std::filesystem::path> machine_identifier_files();
// The text of the first file that can be read and holds an identifier (not
// only white space, not systemd's "uninitialized").
Result<std::string> read_machine_identifier_from(std::span<const std::filesystem::path> files);

// ---- per-user protection ----------------------------------------------------------------

inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
using BlobKey = std::array<std::uint8_t, kKeySize>;
using BlobNonce = std::array<std::uint8_t, kNonceSize>;

// AES-256-GCM: version byte, nonce, ciphertext, tag. The version byte is
// authenticated as well.
Result<std::vector<std::uint8_t>> seal_blob(const BlobKey& key, const BlobNonce& nonce,
                                            std::span<const std::uint8_t> data);
// The same with a fresh random nonce.
Result<std::vector<std::uint8_t>> seal_blob(const BlobKey& key, std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> open_blob(const BlobKey& key, std::span<const std::uint8_t> blob);

// ---- autostart entry -----------------------------------------------------------------------

// $XDG_CONFIG_HOME (absolute), else ~/.config, + "autostart/<identifier>.desktop".
Result<std::filesystem::path> autostart_entry_path(std::string_view app_identifier);
// One Exec argument: in double quotes, with '"', '`', '$' and '\' escaped and
// '%' doubled, so that the argument reaches the program unchanged.
std::string quote_exec_argument(std::string_view argument);
// A value of type string: '\' , line feed, tab and carriage return escaped.
std::string escape_entry_value(std::string_view value);
// The entry for `value_data`, the executable path between double quotes.
std::string desktop_entry_text(std::string_view name, std::string_view value_data);
// The arguments of an Exec value (string escapes, quoting and "%%" undone);
// nothing when the value is malformed.
std::optional<std::vector<std::string>> parse_exec_value(std::string_view value);
// The entry's text as autostart_read gives it: every Exec line's command
// line with its escapes undone and each argument between plain double quotes,
// the form the registry keeps the value data in.
std::string entry_text_for_reading(std::string_view entry);

}  // namespace zelk::os::posix
