// Which installer the hand-over may start: the form of an installer, the
// digest of a file, where the file must lie, and when its publisher
// signature must be checked first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/update_state.hpp"

namespace zelk::updater {

inline constexpr std::uint64_t kMinInstallerSize = 1048576;
// Files are read in pieces of this size (the digest of an installer in place).
inline constexpr std::size_t kDownloadBufferSize = 65536;

// At least 1 MiB long and beginning with "MZ". Never fails: any error is "no".
bool is_valid_installer(const std::filesystem::path& path);
// The same test on an open file (read from its start; the position moves).
bool is_valid_installer(std::FILE* file);

// The SHA-256 of an open file from its start in reads of 64 KiB, as
// lower-case hex; nothing when it cannot be read.
std::optional<std::string> file_sha256(std::FILE* file);

// The checks of the hand-over, made right before it starts: the canonical
// path of an existing valid installer directly inside the canonical update
// folder, which must pass the private-folder check (os::PrivateDir), and,
// when the download that returned this path had a digest, still matching
// that digest; or the page's text.
Result<std::filesystem::path> installer_for_handover(const std::string& path, const UpdateState* state);

// ---- where an installer's address came from --------------------------------------------

// Notes that a metadata document fetched over plain http named `url` as the
// installer's address (anyone on that path could have chosen it). Any thread.
void remember_plain_http_installer_url(const UpdateState& state, std::string_view url);
// True when `url` was named so by any check of this run. Any thread.
bool installer_url_named_over_plain_http(const UpdateState& state, std::string_view url);
// True when the last successful download recorded `installer` (a canonical
// path) and its address was named over plain http. Nothing recorded for
// that path counts as false. Any thread.
bool installer_named_over_plain_http(const UpdateState* state, const std::filesystem::path& installer);

// The rule before the hand-over: the installer's publisher signature is
// checked when the metadata that named it came over plain http, and always
// when the build names a publisher (then the signer must be that one).
bool installer_signature_required(bool named_over_plain_http, std::string_view required_publisher);

}  // namespace zelk::updater
