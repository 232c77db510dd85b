// Per-user data protection on Linux: AES-256-GCM under a random 256-bit key
// that is kept in the user's Secret Service keyring. Without a reachable,
// unlocked keyring nothing is protected or unprotected; there is no fall-back
// to the clear, and no prompt is ever raised.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "platform/glib/owned.hpp"
#include "platform/os/linux/device_linux.hpp"

namespace zelk::os {

namespace posix {

namespace {

// EVP_CIPHER_CTX_new may return null, so each user checks `ctx` before use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::unexpected<std::string> fail(const char* what) { return std::unexpected(std::string(what)); }

}  // namespace

// Layout: the version byte, the nonce, the cipher text (as long as `data`), then the tag; 5 data
// bytes give 1 + kNonceSize + 5 + kTagSize bytes.
Result<std::vector<std::uint8_t>> seal_blob(const BlobKey& key, const BlobNonce& nonce,
                                            std::span<const std::uint8_t> data) {
    CipherCtx c;
    if (!c.ctx) return fail("the cipher is not available");
    const std::uint8_t version = kBlobVersion;
    std::vector<std::uint8_t> blob(1 + kNonceSize + data.size() + kTagSize);
    blob[0] = version;
    std::copy(nonce.begin(), nonce.end(), blob.begin() + 1);
    int n = 0;
    std::uint8_t* out = blob.data() + 1 + kNonceSize;
    // The nonce length is set after the cipher and before the key and nonce are given; the version
    // byte goes in as associated data (null output), so changing it breaks the tag.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &n, &version, 1) != 1)
        return fail("the data cannot be encrypted");
    // Skipped for empty data, whose pointer may be null; GCM writes as many bytes as it reads.
    if (!data.empty() && EVP_EncryptUpdate(c.ctx, out, &n, data.data(), int(data.size())) != 1)
        return fail("the data cannot be encrypted");
    int tail = 0;
    // GCM's final step adds no bytes, so the tag lands right after the cipher text at out +
    // data.size().
    if (EVP_EncryptFinal_ex(c.ctx, out + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + data.size()) != 1)
        return fail("the data cannot be encrypted");
    return blob;
}

Result<std::vector<std::uint8_t>> seal_blob(const BlobKey& key, std::span<const std::uint8_t> data) {
    BlobNonce nonce;
    // A fresh random nonce for every call; under one key a GCM nonce must never repeat.
    if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return fail("no random bytes are available");
    return seal_blob(key, nonce, data);
}

Result<std::vector<std::uint8_t>> open_blob(const BlobKey& key, std::span<const std::uint8_t> blob) {
    // Even an empty plain text leaves the version, nonce and tag, so anything shorter cannot be a
    // blob.
    if (blob.size() < 1 + kNonceSize + kTagSize) return fail("the protected data is too short");
    if (blob[0] != kBlobVersion) return fail("the protected data has an unknown version");
    const std::uint8_t* nonce = blob.data() + 1;
    // The cipher text lies between the nonce and the last kTagSize bytes; a blob of the minimum
    // size gives an empty span.
    const std::span<const std::uint8_t> sealed = blob.subspan(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
    std::uint8_t tag[kTagSize];
    std::copy(blob.end() - kTagSize, blob.end(), tag);

    CipherCtx c;
    if (!c.ctx) return fail("the cipher is not available");
    std::vector<std::uint8_t> plain(sealed.size());
    int n = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &n, blob.data(), 1) != 1)
        return fail("the protected data cannot be decrypted");
    // `n` now counts the associated byte; the plain text's length is counted apart.
    int written = 0;
    if (!sealed.empty() && EVP_DecryptUpdate(c.ctx, plain.data(), &written, sealed.data(), int(sealed.size())) != 1)
        return fail("the protected data cannot be decrypted");
    // GCM gives no bytes at the end; a buffer of its own keeps the call off
    // the plain text's storage, which is empty (null) for an empty text.
    std::uint8_t rest[EVP_MAX_BLOCK_LENGTH];
    int tail = 0;
    // The expected tag is set before the final step, which fails on a wrong key or any changed
    // byte.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, rest, &tail) != 1)
        return fail("the protected data was not protected for this user or has been changed");
    // The buffer was sized to the cipher text; it is cut to what was actually written.
    plain.resize(std::size_t(written));
    plain.insert(plain.end(), rest, rest + tail);
    return plain;
}

}  // namespace posix

namespace {

using posix::BlobKey;

// The schema of the key's keyring entry: "<identifier>.UserDataKey" with the
// identifier as its one attribute, "application".
class KeySchema {
public:
    // schema_ stores pointers into name_ and identifier_, so they live as long as it; the unset
    // attributes stay zeroed, which ends libsecret's attribute list.
    explicit KeySchema(std::string_view identifier)
        : name_(std::string(identifier) + ".UserDataKey"), identifier_(identifier) {
        schema_.name = name_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    // A copy would keep pointers into the original's strings, so copying is refused.
    KeySchema(const KeySchema&) = delete;
    KeySchema& operator=(const KeySchema&) = delete;

    const SecretSchema* get() const { return &schema_; }
    // The attributes that find the key; they point into this schema.
    glib::HashTable attributes() const {
        // Made without free functions, so destroying the table frees neither keys nor values.
        glib::HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("application"), const_cast<char*>(identifier_.c_str()));
        return table;
    }

private:
    std::string name_;
    std::string identifier_;
    SecretSchema schema_{};
};

// Drops a reference on each item, then frees the list.
void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
using ItemList = glib::Ptr<GList, free_object_list>;
using SecretText = glib::Ptr<SecretValue, secret_value_unref>;

std::string error_text(const char* what, const glib::Error& error) {
    std::string text = what;
    // The library's message is added only when an error was set.
    if (error && error->message) text += std::string(": ") + error->message;
    return text;
}

Result<BlobKey> key_from_text(std::string_view text) {
    BlobKey key{};
    // Two lowercase hex digits per byte, as hex_encode_lower writes them; any other length fails.
    if (text.size() != key.size() * 2) return std::unexpected(std::string("the stored key is malformed"));
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Uppercase digits are refused too: "0f" gives 15, "0F" fails.
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string("the stored key is malformed"));
        // High digit first: "a3" gives 10 * 16 + 3 = 163.
        key[i] = std::uint8_t(hi * 16 + lo);
    }
    return key;
}

// The user's key from the keyring; created in the default collection when
// `create` is set and there is none yet. Locked items and collections are
// reported, never unlocked (that would prompt).
Result<BlobKey> user_key(const ProtectionOwner& owner, bool create) {
    glib::Error error;
    const auto service =
        glib::Ref<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service) return std::unexpected(error_text("the Secret Service is not available", error));

    const KeySchema schema(owner.identifier);
    const glib::HashTable attributes = schema.attributes();
    // Secrets are loaded but nothing is unlocked, so a locked item comes back without its secret
    // and no prompt appears.
    const ItemList items(secret_service_search_sync(service.get(), schema.get(), attributes.get(),
                                                    SECRET_SEARCH_LOAD_SECRETS, nullptr, error.out()));
    // A null list alone means no match, so the error is checked apart.
    if (error) return std::unexpected(error_text("the Secret Service cannot be searched", error));

    if (items) {
        // Only the first item of the list is read.
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) return std::unexpected(std::string("the Secret Service keyring is locked"));
        const SecretText value(secret_item_get_secret(item));
        if (!value) return std::unexpected(std::string("the stored key cannot be read"));
        gsize length = 0;
        const gchar* text = secret_value_get(value.get(), &length);
        return key_from_text(std::string_view(text, length));
    }
    // Unprotecting never creates: a new key could not open a blob sealed under an older one.
    if (!create) return std::unexpected(std::string("no key has been stored for this user"));

    // The collection behind the "default" alias.
    const auto collection = glib::Ref<SecretCollection>::adopt(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
    if (!collection) return std::unexpected(error_text("the Secret Service has no default keyring", error));
    // Checked before a key is made, so nothing is generated for a keyring that cannot take it.
    if (secret_collection_get_locked(collection.get()))
        return std::unexpected(std::string("the Secret Service keyring is locked"));

    BlobKey key{};
    if (RAND_bytes(key.data(), int(key.size())) != 1)
        return std::unexpected(std::string("no random bytes are available"));
    // Stored as text of twice the key's length, the form key_from_text reads back.
    const std::string text = hex_encode_lower(key);
    const SecretText value(secret_value_new(text.data(), gssize(text.size()), "text/plain"));
    const std::string label = std::string(owner.product_name) + " data key";
    const auto created = glib::Ref<SecretItem>::adopt(
        secret_item_create_sync(collection.get(), schema.get(), attributes.get(), label.c_str(), value.get(),
                                SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    // When storing fails the new key is dropped, so nothing is ever sealed under a key the keyring
    // does not hold.
    if (!created) return std::unexpected(error_text("the key cannot be stored in the Secret Service", error));
    return key;
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data, const ProtectionOwner& owner) {
    // Creates the key on first use.
    auto key = user_key(owner, /*create=*/true);
    if (!key) return std::unexpected(key.error());
    return posix::seal_blob(*key, data);
}

Result<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob, const ProtectionOwner& owner) {
    // Fails when no key is stored, instead of making one.
    auto key = user_key(owner, /*create=*/false);
    if (!key) return std::unexpected(key.error());
    return posix::open_blob(*key, blob);
}

}  // namespace zelk::os
