/*
 * Decides whether a file may be handed over as the installer, and records where installer
 * addresses came from. The form test checks the size first and then the leading bytes.
 * installer_for_handover chains the checks in order: it opens the update folder privately,
 * requires the canonical file to sit directly in it, opens the file through that folder, checks
 * its form, and, when the last download recorded a digest for this same path, hashes the file
 * again. The list of plain-http addresses is a copy-on-write vector swapped atomically, so readers
 * never see a half-built list.
 */
#include "updater/installer.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/os/os.hpp"
#include "updater/folder.hpp"

namespace zelk::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissing = "安装包不存在，请重新下载";
constexpr std::string_view kInvalid = "安装包无效，请重新下载";

}  // namespace

bool is_valid_installer(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // The size is checked before the file is opened. The FILE overload measures again on the open
    // file, because the file may change between the two steps.
    if (ec || size < kMinInstallerSize) return false;
    os::FilePtr file(os::open_file(path, "rb"));
    return file && is_valid_installer(file.get());
}

bool is_valid_installer(std::FILE* file) {
    if (!file || std::fseek(file, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file);
    // Example: a 1048575-byte file fails, and so does an ftell error (-1).
    if (size < 0 || std::uint64_t(size) < kMinInstallerSize || std::fseek(file, 0, SEEK_SET) != 0) return false;
    unsigned char head[2] = {0, 0};
    if (std::fread(head, 1, 2, file) != 2) return false;
    return head[0] == 'M' && head[1] == 'Z';
}

std::optional<std::string> file_sha256(std::FILE* file) {
    if (!file || std::fseek(file, 0, SEEK_SET) != 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(kDownloadBufferSize);
    Sha256 digest;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) digest.update(std::span<const std::uint8_t>(buffer.data(), n));
        // A short read ends the loop. On a read error nothing is returned, so a digest of part of
        // a file is never passed off as the file's. Example: 150000 bytes are read as 65536, 65536
        // and 18928.
        if (n < buffer.size()) {
            if (std::ferror(file)) return std::nullopt;
            break;
        }
    }
    const auto out = digest.finish();
    if (!out) return std::nullopt;
    return hex_encode_lower(*out);
}

Result<fs::path> installer_for_handover(const std::string& path, const UpdateState* state) {
    // Only a folder that passes the private-folder check is looked into; any
    // other folder counts as missing.
    const auto location = update_dir();
    if (!location) return std::unexpected(std::string(kMissing));
    const auto dir = os::PrivateDir::open(*location, false);
    if (!dir) return std::unexpected(std::string(kMissing));
    const auto folder = dir->canonical();
    if (!folder) return std::unexpected(std::string(kMissing));
    const auto installer = os::canonical_path(path_from_utf8(path));
    if (!installer) return std::unexpected(std::string(kMissing));
    // The parent must equal the canonical folder exactly, so a file in a subfolder of it counts as
    // invalid.
    if (!installer->has_parent_path() || installer->parent_path() != *folder)
        return std::unexpected(std::string(kInvalid));
    // The file is read through the checked folder, never through a link.
    const auto file = dir->open_read(path_to_utf8(installer->filename()));
    // is_valid_installer moves the read position; file_sha256 seeks back to the start itself, so
    // the order is harmless.
    if (!file || !is_valid_installer(file->get())) return std::unexpected(std::string(kInvalid));
    // The digest the download checked must still hold.
    if (state && state->last_installer) {
        const auto checked = state->last_installer->load();
        // The digest is checked again only when the record is for this very canonical path and
        // holds a digest; otherwise the form check alone decides.
        if (checked && !checked->sha256.empty() && checked->path == utf8_lossy(path_to_utf8(*installer))) {
            const auto digest = file_sha256(file->get());
            if (!digest || *digest != checked->sha256) return std::unexpected(std::string(kInvalid));
        }
    }
    return *installer;
}

void remember_plain_http_installer_url(const UpdateState& state, std::string_view url) {
    if (!state.plain_http_installer_urls) return;
    auto& cell = *state.plain_http_installer_urls;
    auto current = cell.load();
    // When compare_exchange_weak fails, it loads the newer list into current, so the duplicate
    // test runs again against that list and no other thread's addition is lost. An address already
    // present leaves the list untouched.
    for (;;) {
        if (current && std::ranges::find(*current, url) != current->end()) return;
        auto next = current ? std::make_shared<std::vector<std::string>>(*current)
                            : std::make_shared<std::vector<std::string>>();
        next->emplace_back(url);
        std::shared_ptr<const std::vector<std::string>> published = std::move(next);
        if (cell.compare_exchange_weak(current, published)) return;
    }
}

bool installer_url_named_over_plain_http(const UpdateState& state, std::string_view url) {
    if (!state.plain_http_installer_urls) return false;
    const auto urls = state.plain_http_installer_urls->load();
    // No list yet means no address was named over plain http.
    return urls && std::ranges::find(*urls, url) != urls->end();
}

bool installer_named_over_plain_http(const UpdateState* state, const fs::path& installer) {
    if (!state || !state->last_installer) return false;
    const auto checked = state->last_installer->load();
    // The paths are compared as UTF-8 text, in the same form the download recorded.
    return checked && checked->named_over_plain_http && checked->path == utf8_lossy(path_to_utf8(installer));
}

bool installer_signature_required(bool named_over_plain_http, std::string_view required_publisher) {
    // Example: metadata over https with no publisher set gives false; either plain http or any
    // publisher gives true.
    return named_over_plain_http || !required_publisher.empty();
}

}  // namespace zelk::updater
