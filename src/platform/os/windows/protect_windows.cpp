// Per-user data protection on Windows: DPAPI in the current user's scope,
// never with a prompt.
#include <windows.h>
#include <wincrypt.h>

#include "platform/os/windows/win_util.hpp"

namespace zelk::os {

namespace {

// Owns the buffer DPAPI hands back, freeing it with LocalFree once bytes() has copied it into a
// vector; pbData starts null, so a call that never filled it frees nothing.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    ~LocalBlob() {
        if (blob.pbData) LocalFree(blob.pbData);
    }
    std::vector<std::uint8_t> bytes() const { return {blob.pbData, blob.pbData + blob.cbData}; }
};

// DATA_BLOB takes a non-const pointer, but the input blob is only read by the protect and
// unprotect calls, so the const_cast writes nothing.
DATA_BLOB in_blob(std::span<const std::uint8_t> data) {
    return DATA_BLOB{DWORD(data.size()), const_cast<BYTE*>(data.data())};
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data, const ProtectionOwner&) {
    // DATA_BLOB keeps its size in a DWORD, so sizes above 0x7FFFFFFF get ERROR_INVALID_PARAMETER
    // instead of being cut short by the cast in in_blob.
    if (data.size() > 0x7FFFFFFF) return std::unexpected(win::error_text(ERROR_INVALID_PARAMETER));
    DATA_BLOB in = in_blob(data);
    LocalBlob out;
    // No description, entropy or prompt struct is passed, so unprotect_for_user reverses the blob
    // with the same null arguments.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return std::unexpected(win::last_error_text());
    return out.bytes();
}

Result<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob, const ProtectionOwner&) {
    if (blob.size() > 0x7FFFFFFF) return std::unexpected(win::error_text(ERROR_INVALID_PARAMETER));
    DATA_BLOB in = in_blob(blob);
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
        return std::unexpected(win::last_error_text());
    return out.bytes();
}

}  // namespace zelk::os
