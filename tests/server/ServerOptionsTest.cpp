#include "ServerOptions.h"
#include "SpeechFiles.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace {

using server::ServerOptions;

// What would let another machine in unencrypted, sign anyone in without a
// password, or read the upstream key from a file others can read.
TEST(ServerOptions, RefusesWhatWouldExposeTheServer)
{
    const SpeechFiles::TemporaryDirectory directory;
    const std::string openKey = directory.file("open-key");
    const std::string privateKey = directory.file("key");
    for (const auto& [key, mode] : { std::pair { openKey, 0644 }, std::pair { privateKey, 0600 } }) {
        std::ofstream(key) << "sk-test-key\n";
        ::chmod(key.c_str(), mode);
    }
    const std::vector<std::pair<std::vector<std::string>, bool>> cases {
        { { "--listen", "0.0.0.0:8080" }, false },
        { { "--listen", "192.168.1.5:8080" }, false },
        { { "--listen", "0.0.0.0:8443", "--self-signed" }, true },
        { { "--listen", "127.0.0.1:8080" }, true },
        { { "--listen", "[::1]:8080" }, true },
        { { "--tls-cert", "a.pem" }, false },
        { { "--listen", "127.0.0.1:99999" }, false },
        { { "--engine", "magic" }, false },
        { { "--bogus" }, false },
        // Spelled like loopback, resolved to nothing of the kind.
        { { "--listen", "127.0.0.1.example.invalid:8080" }, false },
        { { "--sign-in-as", "a@example.com" }, true },
        { { "--listen", "[::1]:0", "--sign-in-as", "a@example.com" }, true },
        { { "--listen", "localhost:0", "--sign-in-as", "a@example.com" }, true },
        { { "--listen", "0.0.0.0:8443", "--self-signed", "--sign-in-as", "a@example.com" }, false },
        { { "--public-url", "https://tallisen.example.com", "--sign-in-as", "a@example.com" }, false },
        { { "--public-url", "http://127.0.0.1:9000@evil.example", "--sign-in-as", "a@example.com" }, false },
        { { "--public-url", "http://127.0.0.1:9000/", "--sign-in-as", "a@example.com" }, true },
        { { "--oidc-issuer", "https://idp.example" }, false },
        { { "--oidc-issuer", "http://idp.example", "--oidc-client-id", "t" }, false },
        { { "--oidc-issuer", "https://idp.example", "--oidc-client-id", "t" }, true },
        { { "--openai-api-key", "sk-test-key" }, false },
        { { "--openai-api-key-file", "/nonexistent/key" }, false },
        { { "--openai-api-key-file", openKey }, false },
        { { "--openai-api-key-file", privateKey }, true },
    };
    for (const auto& [arguments, accepted] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        if (accepted) {
            EXPECT_NO_THROW(ServerOptions::parse(arguments));
        } else {
            EXPECT_THROW(ServerOptions::parse(arguments), std::invalid_argument);
        }
    }
    EXPECT_EQ(ServerOptions::parse({ "--openai-api-key-file", privateKey }).openAiApiKey, "sk-test-key");
}

TEST(ServerBinary, ServesHttpsWithTheCaItPrints)
{
    const SpeechFiles::TemporaryDirectory directory;
    const std::string dataDir = directory.file("data");
    const std::string password = "a password of the owner's";
    ASSERT_EQ(std::system(("echo \"" + password + "\" | " + TALLISEN_SERVER_BINARY + " user add a@example.com"
                  + " --data-dir " + dataDir + " >/dev/null")
                              .c_str()),
        0);
    FILE* output
        = ::popen((std::string("(") + TALLISEN_SERVER_BINARY
                      + " --listen 127.0.0.1:0 --self-signed --data-dir " + dataDir + " & echo $!) 2>&1")
                      .c_str(),
            "r");
    ASSERT_NE(output, nullptr);
    std::string pid;
    std::string ca;
    std::string url;
    char line[512];
    while ((ca.empty() || url.empty()) && std::fgets(line, sizeof line, output)) {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        if (pid.empty()) {
            pid = text;
        } else if (text.starts_with("CA certificate: ")) {
            ca = text.substr(16);
        } else if (text.starts_with("Listening on ")) {
            url = text.substr(13);
        }
    }
    ASSERT_EQ(ca, dataDir + "/tls/ca.pem");
    ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(ca.c_str());
    client.enable_server_certificate_verification(true);
    const auto health = client.Get("/health");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    httplib::SSLClient untrusting("127.0.0.1", port);
    untrusting.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusting.Get("/health"));

    // A whole session, including refusals, leaves no token in the server's output.
    const auto body = [](const httplib::Result& answer) { return nlohmann::json::parse(answer->body); };
    const std::string code = body(client.Post("/auth/google/prepare", "", "application/json")).at("code");
    client.Post("/auth/sign-in",
        httplib::Params { { "code", code }, { "email", "a@example.com" }, { "password", password } });
    const std::string token
        = body(client.Post("/auth/exchange", nlohmann::json { { "code", code } }.dump(), "application/json"))
              .at("token");
    const httplib::Headers headers { { "Authorization", "Bearer " + token } };
    EXPECT_EQ(client.Get("/v1/me", headers)->status, 200);
    client.Post("/v1/recordings/text", headers, "{broken", "application/json");
    client.Post("/v1/transcriptions", headers, "not audio", "audio/x-m4a");
    client.Get("/v1/me", httplib::Headers { { "Authorization", "Bearer " + token + "x" } });
    std::system(("kill " + pid).c_str());
    std::string rest;
    while (std::fgets(line, sizeof line, output)) {
        rest += line;
    }
    ::pclose(output);
    for (const auto& secret : { token, code, password }) {
        EXPECT_EQ(rest.find(secret), std::string::npos);
    }
}

} // namespace
