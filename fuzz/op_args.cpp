// The framework operations' argument reader. Input: a key, a line feed, a
// JSON text (inputs that are no JSON are left). Rules: a string is read
// exactly when the value is a string, and unchanged; an optional string
// falls back only for an absent or null value; a coordinate is read exactly
// for a finite number and is the number cut toward zero and clamped into
// int; every refusal names the operation and the key (with its outer key
// for a nested object).
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/framework/op_args.hpp"

using namespace zelk;
using namespace zelk::fw;

namespace {

constexpr std::string_view kOp = "plugin:window|monitor_from_point";

bool names(const std::string& error, std::string_view key) {
    return error.find("`" + std::string(key) + "`") != std::string::npos &&
           error.find("`" + std::string(kOp) + "`") != std::string::npos;
}

void check(const OpArgs& args, const Json& object, std::string_view key, const std::string& shown_key) {
    const Json* value = nullptr;
    if (object.is_object())
        if (auto it = object.find(key); it != object.end()) value = &*it;

    const auto s = args.string(key);
    FUZZ_CHECK(s.has_value() == (value && value->is_string()));
    if (s) FUZZ_CHECK(*s == value->get<std::string>());
    else FUZZ_CHECK(names(s.error(), shown_key));

    const auto o = args.optional_string(key, "fallback");
    if (!value || value->is_null()) FUZZ_CHECK(o && *o == "fallback");
    else if (value->is_string()) FUZZ_CHECK(o && *o == value->get<std::string>());
    else FUZZ_CHECK(!o && names(o.error(), shown_key));

    const auto c = args.integer_coordinate(key);
    if (value && value->is_number() && std::isfinite(value->get<double>())) {
        const double d = std::trunc(value->get<double>());
        const int want = d <= double(std::numeric_limits<int>::min())   ? std::numeric_limits<int>::min()
                         : d >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : int(d);
        FUZZ_CHECK(c && *c == want);
    } else {
        FUZZ_CHECK(!c && names(c.error(), shown_key));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    const std::string key(input.substr(0, nl));
    const Json object = Json::parse(input.substr(nl + 1), nullptr, false);
    if (object.is_discarded()) return 0;

    const OpArgs args(kOp, object);
    check(args, object, key, key);
    if (object.is_object())
        for (const auto& [outer, inner] : object.items()) {
            const OpArgs nested = args.nested(outer, inner);
            check(nested, inner, key, outer + "." + key);
        }
    if (!object.is_object()) {
        const std::string shape = invalid_args_shape(kOp, object);
        FUZZ_CHECK(shape.find(json_type_name(object)) != std::string::npos);
    }
    return 0;
}
