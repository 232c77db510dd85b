// The installer's publisher signature on Windows: Authenticode through
// WinVerifyTrust (the generic verification action: a valid signature on a
// chain to a trusted root), never with a window, then the signer's subject
// name out of the file's signature when a publisher is required.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>
#include <vector>

#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

// The text of a trust verdict (an HRESULT).
std::string verdict_text(LONG status) { return win::error_text(DWORD(status)); }

// Verifies the file's embedded signature. Revocation is checked for the
// whole chain except its root; where the revocation servers cannot be
// reached (an installer started on a machine off line), the status that
// could not be learnt does not refuse a signature that is otherwise valid,
// while a revoked certificate always does.
LONG verify_trust(const fs::path& file) {
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = file.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status == LONG(CERT_E_REVOCATION_FAILURE) ? LONG(ERROR_SUCCESS) : status;
}

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct MessageCloser {
    void operator()(HCRYPTMSG message) const { CryptMsgClose(message); }
};
struct CertificateFree {
    void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};

// The simple display name (the common name, else the organisation) of the
// certificate that signed the file.
Result<std::string> signer_name(const fs::path& file) {
    DWORD encoding = 0, content = 0, format = 0;
    HCERTSTORE raw_store = nullptr;
    HCRYPTMSG raw_message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &raw_store, &raw_message,
                          nullptr))
        return std::unexpected(win::last_error_text());
    const std::unique_ptr<void, StoreCloser> store(raw_store);
    const std::unique_ptr<void, MessageCloser> message(raw_message);
    DWORD size = 0;
    if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size))
        return std::unexpected(win::last_error_text());
    std::vector<std::uint8_t> buffer(size);
    if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size))
        return std::unexpected(win::last_error_text());
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    const std::unique_ptr<const CERT_CONTEXT, CertificateFree> cert(CertFindCertificateInStore(
        store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!cert) return std::unexpected(win::last_error_text());
    const DWORD n = CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::wstring name(n, L'\0');
    CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
    while (!name.empty() && name.back() == L'\0') name.pop_back();
    return utf16_to_utf8(name);
}

}  // namespace

Status verify_installer_signature(const fs::path& installer, std::string_view required_publisher) {
    if (const LONG status = verify_trust(installer); status != ERROR_SUCCESS)
        return std::unexpected("the installer's signature is not valid: " + verdict_text(status));
    if (required_publisher.empty()) return {};
    const auto name = signer_name(installer);
    if (!name) return std::unexpected("the installer's signer cannot be read: " + name.error());
    if (*name != required_publisher)
        return std::unexpected("the installer is signed by \"" + *name + "\", not by \"" +
                               std::string(required_publisher) + "\"");
    return {};
}

}  // namespace zelk::os
