// Per-user protection through a real Secret Service. Run by with-keyring.sh
// in a private session bus with a fresh, unlocked gnome-keyring; the tests
// run in file order, and the one that locks the keyring comes last.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "device/app_data.hpp"
#include "device/device_token.hpp"
#include "platform/os/linux/device_linux.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// A view of the string's bytes with no copy; the string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Different values of c give different tokens with the same prefix and suffix.
std::string good_token(char c = 'k') {
    return std::string(device::kDeviceTokenPrefix) + std::string(16, c) + ".keyring-test";
}

using zelk::test::read_file;

// The host's own keyring entry, as the device-token store uses it.
constexpr os::ProtectionOwner kOwner{config::kIdentifier, config::kProductName};

// A macro because GTEST_SKIP returns from the test that uses it; any value of ZELK_TEST_NO_KEYRING
// skips, and that value is printed as the reason.
#define REQUIRE_KEYRING()                                               \
    do {                                                                \
        if (const char* why = getenv("ZELK_TEST_NO_KEYRING"))           \
            GTEST_SKIP() << "no Secret Service for this test: " << why; \
    } while (0)

// The labels of the keys stored for the application `identifier`.
std::vector<std::string> stored_key_labels(const std::string& identifier) {
    const std::string schema_name = identifier + ".UserDataKey";
    // The schema holds schema_name's character data, so schema_name must stay alive while the
    // search runs.
    const SecretSchema schema = {
        schema_name.c_str(),
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}}};
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every matching item rather than only the first, so counting
    // catches a duplicate key.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "application",
                                               identifier.c_str(), nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        // A one-element marker, so checks on the count or on the labels fail as well.
        return {"(search failed)"};
    }
    std::vector<std::string> labels;
    for (GList* i = items; i; i = i->next) {
        gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(i->data));
        labels.emplace_back(label ? label : "");
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    return labels;
}

int stored_keys() { return int(stored_key_labels(std::string(config::kIdentifier)).size()); }

TEST(DeviceKeyring, ProtectsForThisUser) {
    REQUIRE_KEYRING();
    const std::string data = "secret device token";
    auto blob = os::protect_for_user(bytes(data), kOwner);
    ASSERT_TRUE(blob) << blob.error();
    // The sealed blob must not contain the plain text anywhere.
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find(data), std::string::npos);
    EXPECT_EQ(stored_keys(), 1) << "the key is created on first use";

    auto again = os::protect_for_user(bytes(data), kOwner);
    ASSERT_TRUE(again) << again.error();
    // Sealing the same data twice gives different blobs, yet both open to the same data below.
    EXPECT_NE(*blob, *again);
    EXPECT_EQ(stored_keys(), 1) << "one key, reused";
    for (const auto* b : {&*blob, &*again}) {
        auto back = os::unprotect_for_user(*b, kOwner);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(std::string(back->begin(), back->end()), data);
    }
    auto tampered = *blob;
    // Flipping one bit of the last byte must make opening fail.
    tampered.back() ^= 1;
    EXPECT_FALSE(os::unprotect_for_user(tampered, kOwner));

    // A blob made under another key (another user or machine) does not open.
    os::posix::BlobKey other{};
    other.fill(7);
    EXPECT_FALSE(os::unprotect_for_user(os::posix::seal_blob(other, bytes(data)).value(), kOwner));
}

TEST(DeviceKeyring, EachOwnerHasAKeyOfItsOwn) {
    REQUIRE_KEYRING();
    const os::ProtectionOwner other{"app.zelk.other", "Other Product"};
    auto blob = os::protect_for_user(bytes("for the other"), other);
    ASSERT_TRUE(blob) << blob.error();
    // Each owner's key is stored under its identifier and labelled with its product name followed
    // by "data key".
    EXPECT_EQ(stored_key_labels("app.zelk.other"), std::vector<std::string>{"Other Product data key"});
    EXPECT_EQ(stored_key_labels(std::string(config::kIdentifier)),
              std::vector<std::string>{std::string(config::kProductName) + " data key"});

    EXPECT_FALSE(os::unprotect_for_user(*blob, kOwner)) << "another application's key does not open it";
    auto back = os::unprotect_for_user(*blob, other);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::string(back->begin(), back->end()), "for the other");
}

TEST(DeviceKeyring, DeviceTokenStoreEndToEnd) {
    REQUIRE_KEYRING();
    const auto path = device::device_json_path();
    ASSERT_TRUE(path);
    ASSERT_EQ(*path, device::app_data_dir().value() / "device.json");
    // Removing the data folder first makes the first read find nothing.
    fs::remove_all(path->parent_path());

    EXPECT_EQ(device::device_token_get(), std::nullopt);
    // White space around the token is dropped before it is stored, and the file never holds the
    // token in plain text.
    ASSERT_TRUE(device::device_token_set("\n " + good_token() + " \n"));
    const std::string text = read_file(*path);
    EXPECT_EQ(text.find(good_token()), std::string::npos) << text;
    EXPECT_EQ(device::device_token_get(), good_token());

    // A file copied from another user: null, and left as it is.
    os::posix::BlobKey other{};
    other.fill(9);
    // A well-formed device.json whose blob was sealed under a different fixed key.
    const std::string foreign = device::serialize_device_state(
        {device::base64_encode(os::posix::seal_blob(other, bytes(good_token('f'))).value())});
    std::ofstream(*path, std::ios::binary) << foreign;
    EXPECT_EQ(device::device_token_get(), std::nullopt);
    // A failed read neither rewrites nor deletes the file.
    EXPECT_EQ(read_file(*path), foreign);

    ASSERT_TRUE(device::device_token_set(good_token('g')));
    EXPECT_EQ(device::device_token_get(), good_token('g'));
}

// Keep last: the keyring cannot be unlocked again without a prompt.
TEST(DeviceKeyring, ALockedKeyringIsAFailure) {
    REQUIRE_KEYRING();
    ASSERT_TRUE(device::device_token_set(good_token('l')));
    const auto path = device::device_json_path().value();
    const std::string before = read_file(path);

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    // Locks every collection of the service, including the one that holds this host's key.
    const int locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    ASSERT_GE(locked, 1) << (error ? error->message : "nothing locked");

    EXPECT_FALSE(os::protect_for_user(bytes("data"), kOwner));
    // With the keyring locked, opening fails for any blob, since the key itself cannot be read.
    EXPECT_FALSE(os::unprotect_for_user(os::posix::seal_blob(os::posix::BlobKey{}, bytes("x")).value(), kOwner));
    EXPECT_EQ(device::device_token_get(), std::nullopt);
    EXPECT_FALSE(device::device_token_set(good_token('m')));
    // A failed set leaves the earlier file byte for byte.
    EXPECT_EQ(read_file(path), before);
    // Failing to read the locked key must not lead to creating another one.
    EXPECT_EQ(stored_keys(), 1) << "no second key next to the locked one";
    g_object_unref(service);
}

TEST(DeviceKeyringAbsent, NoSecretServiceMeansNoProtection) {
    // Runs only when ZELK_TEST_NO_BUS is set, meaning the run has no session bus.
    if (!getenv("ZELK_TEST_NO_BUS")) GTEST_SKIP() << "runs only without a session bus (ZELK_TEST_NO_BUS)";
    const test::TempDir tmp("zelk-nobus");
    // Points the data folder at a temporary one, so the paths checked below are private to this
    // test.
    const test::EnvOverride data_home("XDG_DATA_HOME", tmp.path);

    auto blob = os::protect_for_user(bytes("data"), kOwner);
    ASSERT_FALSE(blob);
    EXPECT_NE(blob.error().find("Secret Service"), std::string::npos) << blob.error();
    EXPECT_FALSE(device::device_token_set(good_token()));
    EXPECT_FALSE(fs::exists(device::device_json_path().value())) << "nothing is written in the clear";
    EXPECT_FALSE(fs::exists(device::device_json_temp_path(device::device_json_path().value())));
}

}  // namespace
}  // namespace zelk
