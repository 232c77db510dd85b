// Reads the arguments of one framework operation with type checks. Page
// input is never trusted: a missing key, a wrong type or a wrong shape
// becomes the rejection text the page sees, naming the operation and the key.
#pragma once

#include <string>
#include <string_view>

#include "platform/framework/framework.hpp"

namespace zelk::fw {

// "a string", "a number", ... for a value's JSON type.
std::string json_type_name(const Json& value);

class OpArgs {
public:
    // `args` is an object (or null, read as an empty object).
    OpArgs(std::string_view op, const Json& args) : op_(op), args_(args) {}

    // The value of `key`, or null when it is absent.
    const Json& get(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;
    // A string, or `fallback` when the key is absent or null.
    Result<std::string> optional_string(std::string_view key, std::string fallback = {}) const;
    // A finite number, clamped into the range of int.
    Result<int> integer_coordinate(std::string_view key) const;

    // The text for a wrong `key`: "invalid args `key` for operation `op`: reason".
    std::string invalid(std::string_view key, std::string_view reason) const;
    // The text for a wrong type of `key`, naming what was expected and found.
    std::string wrong_type(std::string_view key, std::string_view expected) const;
    // The same for a nested object: `op` with `outer.key`.
    OpArgs nested(std::string_view key, const Json& value) const;

private:
    OpArgs(std::string_view op, const Json& args, std::string prefix)
        : op_(op), args_(args), prefix_(std::move(prefix)) {}

    std::string_view op_;
    const Json& args_;
    std::string prefix_;  // "options." for keys of a nested object
};

// The text for arguments that are no object at all.
std::string invalid_args_shape(std::string_view op, const Json& args);

}  // namespace zelk::fw
