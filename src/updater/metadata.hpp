// The update metadata document: one JSON object with the optional text
// members url, pc_url, version and pc_version (null counts as absent).
//
// The reader is strict: the body must be exactly one object; a key that
// occurs twice in it, or one of the four members holding anything but a
// text or null, makes the document invalid. Other members are skipped
// whatever they hold. It reads through nlohmann/json's SAX interface, so a
// streamed body is checked as it arrives and never collected first.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include "common/result.hpp"

namespace zelk::updater {

struct Metadata {
    std::optional<std::string> url;
    std::optional<std::string> pc_url;
    std::optional<std::string> version;
    std::optional<std::string> pc_version;
    bool operator==(const Metadata&) const = default;
};

// The error is the reader's description of the fault with its position.
Result<Metadata> deserialize_metadata(std::string_view body);
Result<Metadata> deserialize_metadata(std::istream& body);

}  // namespace zelk::updater
