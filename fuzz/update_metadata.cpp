// The update metadata reader. Rules: the text and the stream readers agree;
// an accepted document written back as JSON reads back the same.
#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "updater/metadata.hpp"

using namespace zelk::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto from_text = deserialize_metadata(std::string_view(text));
    std::istringstream stream(text);
    const auto from_stream = deserialize_metadata(stream);
    FUZZ_CHECK(from_text.has_value() == from_stream.has_value());
    if (!from_text) {
        FUZZ_CHECK(!from_text.error().empty());
        return 0;
    }
    FUZZ_CHECK(*from_text == *from_stream);

    nlohmann::json again = nlohmann::json::object();
    const auto put = [&](const char* key, const std::optional<std::string>& v) {
        if (v) again[key] = *v;
    };
    put("url", from_text->url);
    put("pc_url", from_text->pc_url);
    put("version", from_text->version);
    put("pc_version", from_text->pc_version);
    // Texts the reader accepted are valid UTF-8, so they write back unchanged.
    const auto round = deserialize_metadata(std::string_view(again.dump()));
    FUZZ_CHECK(round.has_value());
    FUZZ_CHECK(*round == *from_text);
    return 0;
}
