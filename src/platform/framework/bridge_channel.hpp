// The bridge's native channel between the web process and the host, apart
// from any toolkit: the names of the messages that cross it, and where the
// host looks for the web-process extension that provides it. Which documents
// get it is is_local_document (web_policy.hpp), in a top-level document's
// own world only. Shared by the host (gtk/webview.cpp) and the extension
// (gtk/web_extension.cpp).
//
// Messages. A page's batch goes to the host as "zelkchat-bridge-request"; the
// reply holds the answers that settled at once. Later answers come back as
// "zelkchat-bridge-answer", native events as "zelkchat-bridge-event". A
// store document's `document.cookie = text` goes to the host as
// "zelkchat-cookie-set" ("path\ntext": the document's path, then what the
// script set), and a new web process starts with the host's cookies of the
// store as its initialisation data (cookie_jar.hpp's JSON). Every payload is
// a byte string (UTF-8 text, NUL included).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zelk::fw {

inline constexpr const char* kRequestMessage = "zelkchat-bridge-request";
inline constexpr const char* kAnswerMessage = "zelkchat-bridge-answer";
inline constexpr const char* kEventMessage = "zelkchat-bridge-event";
inline constexpr const char* kCookieMessage = "zelkchat-cookie-set";

// The web-process extension's file name, and the folders the host looks in,
// in order, given the folder of its own executable: one beside it (the build
// tree, or a self-contained install) and the library folder of an install.
inline constexpr std::string_view kWebExtensionFile = "zelkchat-web-extension.so";
inline constexpr std::string_view kWebExtensionFolder = "zelkchat-web-extension";

inline std::vector<std::filesystem::path> web_extension_folders(const std::filesystem::path& exe_dir) {
    return {exe_dir / kWebExtensionFolder, exe_dir.parent_path() / "lib" / "zelkchat" / kWebExtensionFolder};
}

}  // namespace zelk::fw
