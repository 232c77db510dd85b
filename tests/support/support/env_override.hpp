// Sets or unsets one environment variable for a scope, and puts back what
// was there before (its value, or its absence) at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::test {

class EnvOverride {
public:
    // Only the saved value: the variable stays as it is until set() or unset().
    explicit EnvOverride(std::string name) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    }
    // A path is a value too: on Windows its own (wide) text is set.
    EnvOverride(std::string name, const std::filesystem::path& value) : EnvOverride(std::move(name)) { set(value); }
    EnvOverride(std::string name, std::nullopt_t) : EnvOverride(std::move(name)) { unset(); }
    ~EnvOverride() {
        if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

    void set(const std::filesystem::path& value) const { setenv(name_.c_str(), value.c_str(), 1); }
    void unset() const { unsetenv(name_.c_str()); }
    // The value the variable had when the override began.
    const std::optional<std::string>& saved() const { return saved_; }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace zelk::test
