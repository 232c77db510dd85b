// The throwaway CA and server certificate, made with OpenSSL at first use.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "test_http_server.hpp"

namespace zelk::test {

namespace {

// Every OpenSSL failure here becomes a std::runtime_error. Thrown during instance()'s static
// initialisation, it leaves the object unbuilt, so a later call tries again.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificates: ") + what); }

EVP_PKEY* make_key() {
    // A P-256 EC key owned by the caller and released with EVP_PKEY_free.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key generation");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving both issuer and subject lets the "hash" and "keyid" values compute key identifiers.
    // For a self-signed certificate both are the certificate itself.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    X509* cert = X509_new();
    // Value 2 means X.509 version 3, the version that carries extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, to allow for clock differences, until seven days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Without an issuer the certificate is self-signed: its own subject becomes the issuer name,
    // and it is signed with its own key below.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signing");
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer refers into the BIO's memory, so the text is copied before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, std::size_t(len));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher arguments write the key unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, std::size_t(len));
    BIO_free(bio);
    return out;
}

}  // namespace

const TestCertificates& TestCertificates::instance() {
    // Built once on first call, thread-safely, and destroyed at process exit, which removes its
    // folder.
    static const TestCertificates certs;
    return certs;
}

TestCertificates::TestCertificates() {
    EVP_PKEY* ca_key = make_key();
    X509* ca = make_cert(ca_key, "ZelkChat Test CA", nullptr, nullptr, 1, true);
    EVP_PKEY* server_key = make_key();
    // Serials 1 and 2 differ. The server certificate is signed with the CA key, so a client that
    // trusts ca.pem accepts it.
    X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, 2, false);
    ca_pem_ = cert_pem(ca);
    cert_pem_ = cert_pem(server);
    key_pem_ = key_pem(server_key);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);

    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-test-ca-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place and creates the folder, hence the
    // writable string.
    if (!mkdtemp(tmpl.data())) fail("temporary folder");
    dir_ = tmpl;
    ca_file_ = dir_ + "/ca.pem";
    // Only the CA goes to disk; the server certificate and key stay in memory.
    std::ofstream(ca_file_, std::ios::binary) << ca_pem_;
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace zelk::test
