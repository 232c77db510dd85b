#include "platform/framework/bridge_channel.hpp"

#include <gtest/gtest.h>

namespace zelk::fw {
namespace {

// The folders the host looks in for its web-process extension: beside the
// executable first, then the library folder of an install.
TEST(WebExtensionFolders, BesideTheExecutableThenTheInstallsLibraryFolder) {
    struct Case {
        std::filesystem::path exe_dir;
        std::vector<std::filesystem::path> folders;
    } cases[] = {
        {"/usr/bin", {"/usr/bin/zelkchat-web-extension", "/usr/lib/zelkchat/zelkchat-web-extension"}},
        {"/opt/zelk chat/bin",
         {"/opt/zelk chat/bin/zelkchat-web-extension", "/opt/zelk chat/lib/zelkchat/zelkchat-web-extension"}},
        {"build/src/lib", {"build/src/lib/zelkchat-web-extension", "build/src/lib/zelkchat/zelkchat-web-extension"}},
    };
    for (const Case& c : cases) EXPECT_EQ(web_extension_folders(c.exe_dir), c.folders) << c.exe_dir;
}

}  // namespace
}  // namespace zelk::fw
