// The argument decoder: any JSON value against every command's argument
// table and a table holding each kind once. A decode either gives one value
// of the declared kind per argument, or an error that names the command and
// the key.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "lib/commands.hpp"

using namespace zelk;

namespace {

bool kind_holds(host::ArgKind kind, const host::ArgValue& value) {
    switch (kind) {
        case host::ArgKind::text: return std::holds_alternative<std::string>(value);
        case host::ArgKind::boolean: return std::holds_alternative<bool>(value);
        case host::ArgKind::optional_text: return std::holds_alternative<std::optional<std::string>>(value);
        case host::ArgKind::optional_u64: return std::holds_alternative<std::optional<std::uint64_t>>(value);
    }
    return false;
}

void check(std::string_view command, std::span<const host::ArgDecl> decls, const fw::Json& args) {
    const auto decoded = host::decode_args(command, decls, args);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().find(command) != std::string::npos);
        bool names_a_key = false;
        for (const auto& d : decls) names_a_key = names_a_key || decoded.error().find(d.key) != std::string::npos;
        FUZZ_CHECK(names_a_key);
        return;
    }
    FUZZ_CHECK(decoded->size() == decls.size());
    for (std::size_t i = 0; i < decls.size(); ++i) {
        FUZZ_CHECK(kind_holds(decls[i].kind, (*decoded)[i]));
        // A text argument is the page's text exactly.
        if (decls[i].kind == host::ArgKind::text)
            FUZZ_CHECK(args.is_object() &&
                       args.at(std::string(decls[i].key)).get<std::string>() == std::get<std::string>((*decoded)[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fw::Json args = fw::Json::parse(text, nullptr, false);
    if (args.is_discarded()) return 0;

    static constexpr host::ArgDecl kEachKind[] = {
        {"text", host::ArgKind::text},
        {"flag", host::ArgKind::boolean},
        {"maybeText", host::ArgKind::optional_text},
        {"size", host::ArgKind::optional_u64},
    };
    check("fuzz_command", kEachKind, args);
    for (const auto& command : host::command_table()) check(command.name, command.args, args);
    return 0;
}
