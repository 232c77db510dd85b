// Per-user data protection on Linux: AES-256-GCM under a random 256-bit key
// that is kept in the user's Secret Service keyring. Without a reachable,
// unlocked keyring nothing is protected or unprotected; there is no fall-back
// to the clear, and no prompt is ever raised.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/text.hpp"
#include "config/app_config.hpp"
#include "platform/os/linux/device_linux.hpp"

namespace zelk::os {

namespace detail {

namespace {

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::unexpected<std::string> fail(const char* what) { return std::unexpected(std::string(what)); }

}  // namespace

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
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &n, &version, 1) != 1)
        return fail("the data cannot be encrypted");
    if (!data.empty() && EVP_EncryptUpdate(c.ctx, out, &n, data.data(), int(data.size())) != 1)
        return fail("the data cannot be encrypted");
    int tail = 0;
    if (EVP_EncryptFinal_ex(c.ctx, out + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + data.size()) != 1)
        return fail("the data cannot be encrypted");
    return blob;
}

Result<std::vector<std::uint8_t>> seal_blob(const BlobKey& key, std::span<const std::uint8_t> data) {
    BlobNonce nonce;
    if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return fail("no random bytes are available");
    return seal_blob(key, nonce, data);
}

Result<std::vector<std::uint8_t>> open_blob(const BlobKey& key, std::span<const std::uint8_t> blob) {
    if (blob.size() < 1 + kNonceSize + kTagSize) return fail("the protected data is too short");
    if (blob[0] != kBlobVersion) return fail("the protected data has an unknown version");
    const std::uint8_t* nonce = blob.data() + 1;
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
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, rest, &tail) != 1)
        return fail("the protected data was not protected for this user or has been changed");
    plain.resize(std::size_t(written));
    plain.insert(plain.end(), rest, rest + tail);
    return plain;
}

}  // namespace detail

namespace {

using detail::BlobKey;

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "app.zelk.chat.UserDataKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"NULL", SecretSchemaAttributeType(0)},
        },
    };
    return &schema;
}

template <class T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    ~Owned() {
        if (p) Free(p);
    }
};
void unref(gpointer p) { g_object_unref(p); }
void free_error(GError* e) { g_error_free(e); }
void free_items(GList* l) { g_list_free_full(l, unref); }
void free_table(GHashTable* t) { g_hash_table_unref(t); }
void free_service(SecretService* s) { g_object_unref(s); }
void free_collection(SecretCollection* c) { g_object_unref(c); }
void free_value(SecretValue* v) { secret_value_unref(v); }
void free_item(SecretItem* i) { g_object_unref(i); }

std::string error_text(const char* what, GError* error) {
    std::string text = what;
    if (error && error->message) text += std::string(": ") + error->message;
    return text;
}

Owned<GHashTable, free_table> key_attributes() {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    static const std::string identifier(config::kIdentifier);
    g_hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>(identifier.c_str()));
    return {table};
}

Result<BlobKey> key_from_text(std::string_view text) {
    BlobKey key{};
    if (text.size() != key.size() * 2) return std::unexpected(std::string("the stored key is malformed"));
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(std::string("the stored key is malformed"));
        key[i] = std::uint8_t(hi * 16 + lo);
    }
    return key;
}

// The user's key from the keyring; created in the default collection when
// `create` is set and there is none yet. Locked items and collections are
// reported, never unlocked (that would prompt).
Result<BlobKey> user_key(bool create) {
    Owned<GError, free_error> error;
    Owned<SecretService, free_service> service{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.p)};
    if (!service.p) return std::unexpected(error_text("the Secret Service is not available", error.p));

    auto attributes = key_attributes();
    Owned<GList, free_items> items{secret_service_search_sync(service.p, key_schema(), attributes.p,
                                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &error.p)};
    if (error.p) return std::unexpected(error_text("the Secret Service cannot be searched", error.p));

    if (items.p) {
        auto* item = static_cast<SecretItem*>(items.p->data);
        if (secret_item_get_locked(item)) return std::unexpected(std::string("the Secret Service keyring is locked"));
        Owned<SecretValue, free_value> value{secret_item_get_secret(item)};
        if (!value.p) return std::unexpected(std::string("the stored key cannot be read"));
        gsize length = 0;
        const gchar* text = secret_value_get(value.p, &length);
        return key_from_text(std::string_view(text, length));
    }
    if (!create) return std::unexpected(std::string("no key has been stored for this user"));

    Owned<SecretCollection, free_collection> collection{secret_collection_for_alias_sync(
        service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.p)};
    if (!collection.p) return std::unexpected(error_text("the Secret Service has no default keyring", error.p));
    if (secret_collection_get_locked(collection.p))
        return std::unexpected(std::string("the Secret Service keyring is locked"));

    BlobKey key{};
    if (RAND_bytes(key.data(), int(key.size())) != 1)
        return std::unexpected(std::string("no random bytes are available"));
    const std::string text = hex_encode_lower(key);
    Owned<SecretValue, free_value> value{secret_value_new(text.data(), gssize(text.size()), "text/plain")};
    const std::string label = std::string(config::kProductName) + " data key";
    Owned<SecretItem, free_item> created{secret_item_create_sync(
        collection.p, key_schema(), attributes.p, label.c_str(), value.p, SECRET_ITEM_CREATE_NONE, nullptr, &error.p)};
    if (!created.p) return std::unexpected(error_text("the key cannot be stored in the Secret Service", error.p));
    return key;
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data) {
    auto key = user_key(/*create=*/true);
    if (!key) return std::unexpected(key.error());
    return detail::seal_blob(*key, data);
}

Result<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob) {
    auto key = user_key(/*create=*/false);
    if (!key) return std::unexpected(key.error());
    return detail::open_blob(*key, blob);
}

}  // namespace zelk::os
