// Shared bits of the host's unit tests.
#pragma once

#include <filesystem>
#include <string>

#include "config/app_config.hpp"
#include "platform/framework/fake/fake_app.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

namespace zelk::test {

// Points the per-user data folder at a temporary folder for one test.
struct DataHome {
    TempDir dir;
    EnvOverride data_home{"XDG_DATA_HOME", dir.path};
    std::filesystem::path app_dir() const { return dir.path / std::string(config::kIdentifier); }
};

inline std::shared_ptr<fw::fake::FakeApp> make_app(bool with_icon = true) {
    fw::ApplicationContext ctx;
    ctx.version = std::string(config::kVersion);
    ctx.identifier = std::string(config::kIdentifier);
    if (with_icon) ctx.default_window_icon = config::default_window_icon();
    auto app = std::make_shared<fw::fake::FakeApp>(std::move(ctx));
    app->add_window("main");
    return app;
}

}  // namespace zelk::test
