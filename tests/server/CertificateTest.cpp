#include "Certificates.h"
#include "SpeechFiles.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>

// The local CA users are told to trust: it must vouch for this server's names and nothing else.
namespace {

using server::Certificates::ensureSelfSigned;

std::unique_ptr<X509, decltype(&X509_free)> readCertificate(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) {
        std::fclose(file);
    }
    return { cert, X509_free };
}

std::string serialOf(X509* cert)
{
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* text = BN_bn2hex(number);
    std::string serial(text);
    OPENSSL_free(text);
    BN_free(number);
    return serial;
}

// Whether a store trusting only the CA accepts the server certificate for `name`.
bool verifies(const server::Certificates::Paths& paths, const std::string& name)
{
    auto ca = readCertificate(paths.caCertificate);
    auto leaf = readCertificate(paths.certificate);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(
        X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    if (name.find_first_not_of("0123456789.:") == std::string::npos) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), 0);
    }
    return X509_verify_cert(context.get()) == 1;
}

TEST(LocalCertificateAuthority, IsLimitedToTheServersNamesKeepsNoKeyAndOnlyNewNamesRemakeIt)
{
    const SpeechFiles::TemporaryDirectory directory;
    const auto paths = ensureSelfSigned(directory.file("tls"), { "0.0.0.0", "tallisen.example.com" });
    EXPECT_FALSE(std::filesystem::exists(directory.file("tls/ca-key.pem")));
    for (const auto& entry : std::filesystem::directory_iterator(directory.file("tls"))) {
        const bool holdsAKey = SpeechFiles::read(entry.path()).find("PRIVATE KEY") != std::string::npos;
        EXPECT_TRUE(!holdsAKey || entry.path() == paths.privateKey) << entry.path();
    }

    auto ca = readCertificate(paths.caCertificate);
    ASSERT_TRUE(ca);
    EXPECT_GE(X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1), 0);
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    for (const std::string name : { "tallisen.example.com", "localhost", "127.0.0.1", "::1" }) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(verifies(paths, name));
    }
    EXPECT_FALSE(verifies(paths, "bank.example.com"));

    const std::string folder = directory.file("loopback");
    const auto first = ensureSelfSigned(folder, { "127.0.0.1" });
    const std::string firstCa = SpeechFiles::read(first.caCertificate);
    const std::string caSerial = serialOf(readCertificate(first.caCertificate).get());
    EXPECT_NE(caSerial, serialOf(readCertificate(first.certificate).get()));
    EXPECT_GE(caSerial.size(), 30u) << caSerial;

    ensureSelfSigned(folder, { "127.0.0.1" });
    EXPECT_EQ(SpeechFiles::read(first.caCertificate), firstCa)
        << "the same names reuse what clients already trust";
    std::ofstream(folder + "/ca-key.pem") << "-----BEGIN PRIVATE KEY-----\n";
    ensureSelfSigned(folder, { "127.0.0.1" });
    EXPECT_FALSE(std::filesystem::exists(folder + "/ca-key.pem"));

    const auto moved = ensureSelfSigned(folder, { "192.168.1.20", "tallisen.example.com" });
    EXPECT_NE(SpeechFiles::read(moved.caCertificate), firstCa);
    EXPECT_TRUE(verifies(moved, "192.168.1.20"));
    EXPECT_TRUE(verifies(moved, "tallisen.example.com"));
    EXPECT_NE(serialOf(readCertificate(moved.caCertificate).get()), caSerial);
}

} // namespace
