/*
 * Finds an embedded asset with two hashes: the one seeded with hash_key picks a bucket, that
 * bucket's displacement seeds the one picking the slot, and comparing the slot's key rejects paths
 * absent from the table.
 */
#include "platform/framework/context.hpp"

namespace zelk::fw {

std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

const EmbeddedAsset* EmbeddedAssetStore::find(std::string_view key) const {
    if (entries.empty() || displacement.empty()) return nullptr;
    const std::uint32_t bucket = asset_hash(key, hash_key) % displacement.size();
    const std::uint32_t slot = asset_hash(key, displacement[bucket]) % entries.size();
    const EmbeddedAsset& candidate = entries[slot];
    return candidate.key == key ? &candidate : nullptr;
}

}  // namespace zelk::fw
