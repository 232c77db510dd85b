// The compiled-in configuration: product identity, the window `main`, build
// locations, package identity and the page permissions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/framework/context.hpp"

namespace zelk::config {

inline constexpr std::string_view kProductName = "ZelkChat";
inline constexpr std::string_view kVersion = "2.0.10";
// Reverse-domain, 13 characters; also the single-instance key and the name of
// the per-user data folder.
inline constexpr std::string_view kIdentifier = "app.zelk.chat";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kEntryPage = "index.desktop.html";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kDistDir = "../dist-desktop";
inline constexpr std::string_view kCapability = "main";

inline constexpr std::string_view kPackagingIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageIdentity {
    std::string_view name = "ZelkChat";
    SemVer version;
    std::string_view authors = "ZelkChat";
    std::string_view description = "ZelkChat Windows desktop client";
    std::string_view package_name = "zelkchat";
};

// The parsed package identity (version 2.0.10).
const PackageIdentity& package_identity();

// The 32 x 32 default window icon, constant RGBA bytes.
fw::ImageRef default_window_icon();

// The resolved permission table of the capability `main`.
fw::PermissionTable page_permissions();
// The granted operations, "plugin:area|op", in table order (113).
std::span<const std::string_view> granted_operations();
// The framework operations of the window, webview and app areas that are not granted.
std::span<const std::string_view> refused_operations();

// The publisher an installer's signature must name before the hand-over
// starts it (the build setting ZELKCHAT_INSTALLER_PUBLISHER); empty: none.
std::string_view installer_publisher();

// Builds the context from constants and the embedded asset store handed in.
fw::ApplicationContext generate_context(const fw::EmbeddedAssetStore& assets);

}  // namespace zelk::config
