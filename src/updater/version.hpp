// The updater's version scheme: dot-separated decimal numbers, optionally
// followed by a "-label" (a pre-release, label never compared) or a "+label"
// (ignored). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk::updater {

struct ParsedVersion {
    std::vector<std::uint64_t> numbers;  // at least one
    bool pre_release = false;
    bool operator==(const ParsedVersion&) const = default;
};

enum class VersionOrder { less, equal, greater, not_comparable };

// Nothing when `text` is not a version.
std::optional<ParsedVersion> parse_version(std::string_view text);

// `a` relative to `b`: greater means `a` is newer. When `a` does not parse,
// `b` is not looked at.
VersionOrder compare_versions(std::string_view a, std::string_view b);

// Trims Unicode white space and removes every leading ASCII v or V.
std::string_view strip_version_prefix(std::string_view text);

}  // namespace zelk::updater
