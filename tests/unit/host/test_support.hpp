// Shared bits of the host's unit tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/app_config.hpp"
#include "platform/framework/fake/fake_app.hpp"

namespace zelk::test {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Points the per-user data folder at a temporary folder for one test.
struct DataHome {
    TempDir dir;
    DataHome() { setenv("XDG_DATA_HOME", dir.path.c_str(), 1); }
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
