/*
 * Defines the package identity and builds the application context from compiled-in constants. The
 * version constant is parsed once into a cached identity. Context building calls the parser first,
 * so a malformed version throws before any context is returned. The single window `main` and the
 * page permissions are filled in here.
 */
#include "config/app_config.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

namespace zelk::config {

namespace {

// Accepts exactly three unsigned decimal numbers separated by single dots, with nothing before or
// after. "2.0.10" gives {2, 0, 10}, while "2.0", "2..1", "v2.0.1" and "2.0.10-rc" all throw.
SemVer parse_semver(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // from_chars fails on a missing digit or a value too large for uint64_t. The first two
        // parts must also be followed by a dot; for "2.0", the second number ends at `end`, so it
        // throws.
        if (ec != std::errc() || (i < 2 && (next == end || *next != '.'))) throw std::invalid_argument("bad version");
        p = next + (i < 2 ? 1 : 0);
    }
    if (p != end) throw std::invalid_argument("bad version");
    return v;
}

}  // namespace

const PackageIdentity& package_identity() {
    // The static local is initialised once and thread-safely. If parse_semver throws,
    // initialisation is not complete, so the next call tries again and throws again.
    static const PackageIdentity identity{.version = parse_semver(kVersion)};
    return identity;
}

// A fresh context is built on each call. The window sizes are fixed here and must agree with the
// minimum sizes, since 1180 x 760 is above 900 x 620.
fw::ApplicationContext generate_context(const fw::EmbeddedAssetStore& assets) {
    fw::WindowSettings main;
    main.label = std::string(kMainWindow);
    main.url = std::string(kEntryPage);
    main.title = std::string(kProductName);
    main.width = 1180;
    main.height = 760;
    main.min_width = 900;
    main.min_height = 620;
    main.center = true;
    main.decorations = false;
    main.transparent = true;

    (void)package_identity();  // the version must parse; a bad constant ends the context thread
    fw::ApplicationContext context;
    context.product_name = std::string(kProductName);
    context.version = std::string(kVersion);
    context.identifier = std::string(kIdentifier);
    context.windows.push_back(std::move(main));
    context.assets = assets;
    context.default_window_icon = default_window_icon();
    context.permissions = page_permissions();
    return context;
}

}  // namespace zelk::config
