/*
 * Builds the rejection texts for operation arguments and reads typed values through OpArgs. Each
 * typed reader fetches its key with get, checks the JSON type and, on a mismatch, returns the text
 * from wrong_type. Nested readers carry a dotted prefix, so their texts name the key as outer.key.
 */
#include "platform/framework/op_args.hpp"

#include <cmath>
#include <limits>

namespace zelk::fw {

// The three numeric kinds the parser may store all read as "a number", so the page sees one name
// whatever form the number took; any other kind reads as "an unknown value".
std::string json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unknown value";
    }
}

std::string invalid_args_shape(std::string_view op, const Json& args) {
    return "invalid args for operation `" + std::string(op) + "`: expected an object, got " + json_type_name(args);
}

const Json& OpArgs::get(std::string_view key) const {
    // A function-local static gives the returned reference an object that outlives the call; it
    // serves both an absent key and arguments that are no object.
    static const Json kNull;
    if (!args_.is_object()) return kNull;
    auto it = args_.find(key);
    return it == args_.end() ? kNull : *it;
}

std::string OpArgs::invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + prefix_ + std::string(key) + "` for operation `" + std::string(op_) +
           "`: " + std::string(reason);
}

std::string OpArgs::wrong_type(std::string_view key, std::string_view expected) const {
    const Json& value = get(key);
    // Tells an absent key from an explicit null: for {} and key x the text ends "missing, expected
    // a string", while for {"x":null} it ends "expected a string, got null".
    if (value.is_null() && (!args_.is_object() || !args_.contains(key)))
        return invalid(key, "missing, expected " + std::string(expected));
    return invalid(key, "expected " + std::string(expected) + ", got " + json_type_name(value));
}

OpArgs OpArgs::nested(std::string_view key, const Json& value) const {
    return OpArgs(op_, value, prefix_ + std::string(key) + ".");
}

Result<std::string> OpArgs::string(std::string_view key) const {
    const Json& value = get(key);
    if (!value.is_string()) return std::unexpected(wrong_type(key, "a string"));
    return value.get<std::string>();
}

Result<std::string> OpArgs::optional_string(std::string_view key, std::string fallback) const {
    const Json& value = get(key);
    // An absent key and an explicit null both yield the fallback; only a present non-string is
    // rejected.
    if (value.is_null()) return fallback;
    if (!value.is_string()) return std::unexpected(wrong_type(key, "a string"));
    return value.get<std::string>();
}

Result<int> OpArgs::integer_coordinate(std::string_view key) const {
    const Json& value = get(key);
    if (!value.is_number()) return std::unexpected(wrong_type(key, "a number"));
    // Reading as double accepts integer, unsigned and floating values alike.
    const double d = value.get<double>();
    // Non-finite values are rejected before the cast, because converting infinity or NaN to int is
    // undefined.
    if (!std::isfinite(d)) return std::unexpected(invalid(key, "expected a finite number"));
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    // Clamps before converting, then truncates toward zero: 3e10 becomes 2147483647, and -1.7
    // becomes -1.
    return int(d < lo ? lo : d > hi ? hi : d);
}

}  // namespace zelk::fw
