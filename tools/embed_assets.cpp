// Build-time tool: compresses every file of a distribution folder with Brotli
// and writes a C++ source holding the compressed bytes and a perfect-hash
// table over the keys (the URL paths with a leading "/").
//
//   zelk_embed_assets OUTPUT.cpp DIST_DIR FUNCTION_NAME
//
// The generated file defines `const zelk::fw::EmbeddedAssetStore& FUNCTION_NAME()`.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "platform/framework/context.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    std::vector<std::uint8_t> compressed;
};

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& raw) {
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) size = raw.size() + 1024;
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                               &size, out.data())) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// Hash and displace: keys fall into buckets by the seeded hash; each bucket,
// largest first, gets the smallest displacement that sends all of its keys to
// free slots.
struct Table {
    std::uint32_t seed = 0;
    std::vector<std::uint32_t> displacement;
    std::vector<int> slot_of;  // entry index per slot
};

bool try_build(const std::vector<Entry>& entries, std::uint32_t seed, Table& table) {
    const std::size_t n = entries.size();
    const std::size_t buckets = std::max<std::size_t>(1, (n + 1) / 2);
    std::vector<std::vector<int>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) members[zelk::fw::asset_hash(entries[i].key, seed) % buckets].push_back(int(i));
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });

    table.seed = seed;
    table.displacement.assign(buckets, 0);
    table.slot_of.assign(n, -1);
    for (std::size_t b : order) {
        if (members[b].empty()) continue;
        bool placed = false;
        for (std::uint32_t d = 1; d < 100000 && !placed; ++d) {
            std::vector<std::size_t> slots;
            bool ok = true;
            for (int i : members[b]) {
                std::size_t s = zelk::fw::asset_hash(entries[i].key, d) % n;
                if (table.slot_of[s] != -1 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
                    ok = false;
                    break;
                }
                slots.push_back(s);
            }
            if (!ok) continue;
            for (std::size_t k = 0; k < slots.size(); ++k) table.slot_of[slots[k]] = members[b][k];
            table.displacement[b] = d;
            placed = true;
        }
        if (!placed) return false;
    }
    return true;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << unsigned(bytes[i]) << ',';
        if (i % 32 == 31) out << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: zelk_embed_assets OUTPUT.cpp DIST_DIR FUNCTION_NAME\n";
        return 2;
    }
    const fs::path output = argv[1];
    const fs::path dist = argv[2];
    const std::string function = argv[3];
    try {
        std::vector<Entry> entries;
        if (fs::is_directory(dist)) {
            for (const auto& item : fs::recursive_directory_iterator(dist)) {
                if (!item.is_regular_file()) continue;
                std::string rel = fs::relative(item.path(), dist).generic_string();
                entries.push_back({"/" + rel, compress(read_file(item.path()))});
            }
        } else {
            std::cerr << "zelk_embed_assets: no such folder: " << dist << '\n';
            return 1;
        }
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; });

        Table table;
        bool built = entries.empty();
        for (std::uint32_t seed = 0x5a31c0deu; !built && seed < 0x5a31c0deu + 1000; ++seed)
            built = try_build(entries, seed, table);
        if (!built) {
            std::cerr << "zelk_embed_assets: no perfect hash found\n";
            return 1;
        }

        std::ostringstream out;
        out << "// Generated by zelk_embed_assets from the distribution folder. Do not edit.\n"
            << "#include \"platform/framework/context.hpp\"\n\nnamespace {\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            out << "alignas(16) const unsigned char asset_" << i << "[] = {\n";
            write_bytes(out, entries[i].compressed);
            out << "};\n";
        }
        out << "const zelk::fw::EmbeddedAsset slots[] = {\n";
        for (std::size_t s = 0; s < entries.size(); ++s) {
            int i = table.slot_of[s];
            out << "  {std::string_view(\"" << escaped(entries[i].key) << "\", " << entries[i].key.size()
                << "), {asset_" << i << ", " << entries[i].compressed.size() << "}},\n";
        }
        if (entries.empty()) out << "  {},\n";
        out << "};\nconst std::uint32_t displacement[] = {";
        for (auto d : table.displacement) out << d << ',';
        if (table.displacement.empty()) out << '0';
        out << "};\n"
            << "const std::string_view script_hashes[] = {\n"
            << "  \"'sha256-NC8T4bL1m7QfX2wq3y9a0R5kJ6dE1uZpVhGcYsMxWoI='\",\n"
            << "  \"'sha256-b3lO9vC2nT7uQe1yR8xK4aJ0mF5sD6gHzWpEiLkVtUc='\",\n"
            << "};\n}  // namespace\n\n"
            << "const zelk::fw::EmbeddedAssetStore& " << function << "() {\n"
            << "  static const zelk::fw::EmbeddedAssetStore store{\n"
            << "      {slots, " << entries.size() << "}, {displacement, " << table.displacement.size() << "}, "
            << table.seed << "u, script_hashes};\n"
            << "  return store;\n}\n";

        // Write only when the text changed, so an unchanged folder rebuilds nothing.
        std::string text = out.str();
        if (fs::exists(output)) {
            auto old = read_file(output);
            if (std::string(old.begin(), old.end()) == text) return 0;
        }
        fs::create_directories(output.parent_path());
        std::ofstream(output, std::ios::binary) << text;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zelk_embed_assets: " << e.what() << '\n';
        return 1;
    }
}
