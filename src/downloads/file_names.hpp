// Names of downloaded files: cleaning the name the page sends, and finding a
// name that is free in the Downloads folder. Pure apart from the existence
// checks of choose_free_download_path. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include "common/result.hpp"

namespace zelk::downloads {

inline constexpr std::string_view kDefaultFileName = "下载的文件";
inline constexpr std::size_t kMaxNameChars = 180;
inline constexpr int kMaxNameCounter = 9999;
inline constexpr std::string_view kPartialSuffix = ".zcdownload";
// Every name from the cleaned one up to "(9999)" is taken.
inline constexpr std::string_view kNoFreeNameMessage = "下载文件夹里同名文件太多（已有 9999 个），请清理后重试";

// Each forbidden character (controls, DEL and C1 controls, the bidirectional
// controls U+202A-U+202E and U+2066-U+2069, and " * : < > ? |) becomes one "_". Ill-formed UTF-8 becomes U+FFFD first.
std::string replace_forbidden_file_name_chars(std::string_view name);

// The last path component, forbidden characters replaced, white space
// trimmed, trailing dots and blanks removed, reserved device names prefixed,
// at most 180 characters; "下载的文件" when nothing is left. After the cut,
// trailing dots and blanks are removed and device names checked again.
std::string sanitize_file_name(std::string_view name);

// True when the part before the first "." (blanks at its end ignored) is
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT followed by one digit
// 0-9 or a superscript digit (¹ ² ³), in any ASCII case.
bool is_reserved_device_name(std::string_view name);

// The n-th candidate of a cleaned name: n == 0 is the name itself, else the
// stem, " (n)" and the extension (split at the last "." not at the start).
std::string numbered_file_name(std::string_view name, int n);

// Shortens `name` so that its UTF-8 form takes at most `max_bytes`, cutting
// whole characters from the end of the stem and keeping the extension (the
// whole name is cut when the extension alone is too long). The cut name ends
// in no dot or blank and is never a device name (prefixed as above). A
// size too small for any character of the default name gives "".
std::string fit_file_name_bytes(std::string_view name, std::size_t max_bytes);

// A final name never ends in the partial suffix (in any ASCII case), so no
// download's file can pass for another's partial file: "x.zcdownload"
// becomes "x_zcdownload". Other names are returned as they are.
std::string without_partial_suffix(std::string_view name);

// The first candidate of which nothing exists in `folder`, or
// kNoFreeNameMessage when all 10,000 are taken. Nothing is created.
Result<std::filesystem::path> choose_free_download_path(const std::filesystem::path& folder, std::string_view name);

// True when anything (file, folder, even a dangling link) has that path.
bool path_taken(const std::filesystem::path& path);

}  // namespace zelk::downloads
