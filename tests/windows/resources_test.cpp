// The executable's Windows resources, compiled from config/zelkchat.rc into
// this test and read back: the version block, the manifest and the icon group.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "win_test_support.hpp"

namespace {

// Resources are looked up under US English (1033) only, so a resource compiled under another
// language reads as absent.
constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// Returns the raw bytes of a resource in the running executable, or an empty string when it is not
// found or cannot be locked. The length comes from SizeofResource because resource data has no
// terminator.
std::string resource_bytes(LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceExW(nullptr, type, name, kUsEnglish);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    return data ? std::string(data, SizeofResource(nullptr, found)) : std::string();
}

// Reads one string under the translation 0000/04b0 (neutral language, Unicode code page), the same
// pair the Translation check expects. A missing key yields the text <missing>, so failures print
// something readable.
std::wstring version_string(const std::vector<char>& block, const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = L"\\StringFileInfo\\000004b0\\" + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || !value) return L"<missing>";
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsResources, VersionBlock) {
    wchar_t exe[MAX_PATH + 1];
    GetModuleFileNameW(nullptr, exe, MAX_PATH + 1);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe, 0, size, block.data()));
    EXPECT_FALSE(resource_bytes(RT_VERSION, MAKEINTRESOURCEW(1)).empty()) << "language 1033";

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD((2 << 16) | 0));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD((10 << 16) | 0));
    EXPECT_EQ(fixed->dwProductVersionMS, DWORD((2 << 16) | 0));
    EXPECT_EQ(fixed->dwProductVersionLS, DWORD((10 << 16) | 0));
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, DWORD(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
    EXPECT_EQ(fixed->dwFileSubtype, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // Four bytes hold exactly one language and code-page pair, so a second translation would fail
    // here.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 0x04B0);

    EXPECT_EQ(version_string(block, L"CompanyName"), L"zelk");
    EXPECT_EQ(version_string(block, L"FileDescription"), L"ZelkChat");
    EXPECT_EQ(version_string(block, L"FileVersion"), L"2.0.10");
    EXPECT_EQ(version_string(block, L"ProductName"), L"ZelkChat");
    EXPECT_EQ(version_string(block, L"ProductVersion"), L"2.0.10");
    for (const wchar_t* absent : {L"LegalCopyright", L"OriginalFilename", L"InternalName", L"Comments"})
        EXPECT_EQ(version_string(block, absent), L"<missing>") << absent;
}

TEST(WindowsResources, ManifestDependsOnlyOnCommonControls) {
    const std::string manifest = resource_bytes(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    // The manifest is searched as plain text: each attribute of the Common-Controls version 6
    // dependency must appear, and no execution-level, DPI or supported-OS section may.
    for (const char* part :
         {"manifestVersion=\"1.0\"", "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
          "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\"", "type=\"win32\""})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    for (const char* absent : {"requestedExecutionLevel", "dpiAware", "dpiAwareness", "supportedOS"})
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
}

#pragma pack(push, 2)
// One icon-group directory entry as stored in the resource. Packed to 2 bytes it is 14 bytes long,
// and id names the RT_ICON resource that holds the image.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// PNG stores its header integers most significant byte first. Each byte is widened through uint8_t
// so that values of 0x80 and above are not sign-extended from char.
std::uint32_t big_endian(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

TEST(WindowsResources, IconGroupHoldsSixPngImages) {
    const std::string group = resource_bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    // The group starts with three WORDs: reserved, type 1 for icons, and the image count. With six
    // entries the resource must be exactly 6 + 6 × 14 = 90 bytes.
    ASSERT_GE(group.size(), 6u);
    WORD header[3];
    std::memcpy(header, group.data(), sizeof header);
    EXPECT_EQ(header[1], 1) << "an icon group";
    ASSERT_EQ(header[2], 6);
    ASSERT_EQ(group.size(), 6 + 6 * sizeof(GroupIconEntry));
    // Expected sizes in directory order. A width or height of 256 is stored as 0 in the BYTE
    // fields, hence the % 256.
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        GroupIconEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
        EXPECT_EQ(e.width, sizes[i] % 256) << i;
        EXPECT_EQ(e.height, sizes[i] % 256) << i;
        EXPECT_EQ(e.colours, 0) << i;
        EXPECT_EQ(e.planes, 1) << i;
        EXPECT_EQ(e.bits, 32) << i;
        const std::string image = resource_bytes(RT_ICON, MAKEINTRESOURCEW(e.id));
        ASSERT_EQ(image.size(), e.bytes) << i;
        // 33 bytes cover the 8-byte PNG signature plus the IHDR chunk (4-byte length, 4-byte type,
        // 13 data bytes, 4-byte CRC). Offsets 16 to 25 therefore read width, height, bit depth and
        // colour type.
        ASSERT_GE(image.size(), 33u);
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << i;
        EXPECT_EQ(big_endian(image, 16), std::uint32_t(sizes[i])) << i;  // IHDR width
        EXPECT_EQ(big_endian(image, 20), std::uint32_t(sizes[i])) << i;  // IHDR height
        EXPECT_EQ(image[24], 8) << i;                                    // 8 bits per channel
        EXPECT_EQ(image[25], 6) << i;                                    // RGBA
        // Only the 256-pixel image is compared with a file in the source tree; the smaller ones
        // are checked by header alone.
        if (sizes[i] == 256) {
            EXPECT_EQ(image,
                      zelk::test::read_file(std::string(ZELK_SOURCE_DIR) + "/dist-desktop/assets/logo-N8cCEfWP.png"))
                << "the largest image is the web client's logo, byte for byte";
        }
    }
}

}  // namespace
