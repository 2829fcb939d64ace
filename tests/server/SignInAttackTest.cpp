#include "ServerFixture.h"

#include "Passwords.h"
#include "Secrets.h"
#include "SignInThrottle.h"
#include "SpeechFiles.h"
#include "Sqlite.h"
#include "UserCommand.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

// Sign-in replayed as an attacker would try it: other people's addresses, reused
// codes, guessed passwords, stolen and forgotten tokens.
namespace {

using server::SignInThrottle;

class SignInAttack : public ServerFixture
{
protected:
    std::string meEmail(const std::string& token)
    {
        const auto answer = client()->Get("/v1/me", bearer(token));
        return answer && answer->status == 200 ? json(answer).value("email", "") : "";
    }

    int userCommand(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        std::istringstream in(input);
        std::ostringstream errors;
        m_output.str({});
        auto withDataDir = arguments;
        withDataDir.insert(withDataDir.end(), { "--data-dir", m_dataDir });
        const int status = server::UserCommand::run(withDataDir, in, m_output, errors);
        m_errors = errors.str();
        return status;
    }

    std::ostringstream m_output;
    std::string m_errors;
};

TEST_F(SignInAttack, OnlyTheAccountsOwnPasswordSignsIntoIt)
{
    addUser("alice@example.com", "alice's long secret");
    addUser("mallory@example.com", "mallory's long secret");
    struct Attempt
    {
        const char* email;
        const char* password;
    };
    for (const auto& attempt :
        std::vector<Attempt> { { "ALICE@example.com", "mallory's long secret" }, { "alice@example.com", "" },
            { "alice@example.com", "alice's long secre" }, { "alice@example.com", "ALICE'S LONG SECRET" },
            { "nobody@example.com", "alice's long secret" }, { "", "alice's long secret" } }) {
        SCOPED_TRACE(std::string(attempt.email) + " / " + attempt.password);
        const std::string code = prepareCode();
        const auto answer = approve(code, attempt.email, attempt.password);
        EXPECT_EQ(answer->status, 401);
        EXPECT_NE(answer->body.find("password is wrong"), std::string::npos);
        EXPECT_EQ(exchange(code)->status, 400);
    }
    const std::string code = prepareCode();
    EXPECT_EQ(approve(code, "Alice@Example.com", "alice's long secret")->status, 200);
    EXPECT_EQ(meEmail(json(exchange(code)).at("token")), "alice@example.com");
}

TEST_F(SignInAttack, ACodeStaysWithTheFirstAccountThatCompletedIt)
{
    addUser("alice@example.com");
    addUser("mallory@example.com");
    const std::string code = prepareCode();
    ASSERT_EQ(approve(code, "alice@example.com")->status, 200);
    EXPECT_EQ(approve(code, "mallory@example.com")->status, 410);
    // Alice opening her page twice is harmless.
    EXPECT_EQ(approve(code, "alice@example.com")->status, 200);
    EXPECT_EQ(meEmail(json(exchange(code)).at("token")), "alice@example.com");
}

TEST_F(SignInAttack, GuessingIsStoppedPerAccountEvenWithTheRightPasswordNext)
{
    addUser("alice@example.com");
    for (int i = 0; i < SignInThrottle::kAccountFailures; ++i) {
        EXPECT_EQ(approve(prepareCode(), "alice@example.com", "guess " + std::to_string(i))->status, 401);
    }
    const std::string code = prepareCode();
    const auto stopped = approve(code, "alice@example.com");
    EXPECT_EQ(stopped->status, 429);
    EXPECT_FALSE(stopped->get_header_value("Retry-After").empty());
    EXPECT_EQ(exchange(code)->status, 400);
    // Another account from the same address is not locked out by Alice's.
    EXPECT_FALSE(signIn("bob@example.com").empty());
}

TEST_F(SignInAttack, CodesAskedForWithoutSigningInAreBounded)
{
    for (std::size_t i = 0; i < server::Store::kMaximumOpenSignIns; ++i) {
        ASSERT_TRUE(m_server->store().createSignIn());
    }
    const auto refused = client()->Post("/auth/google/prepare", "", "application/json");
    EXPECT_EQ(refused->status, 503);
    EXPECT_FALSE(errorOf(refused).empty());
    {
        server::Database db(m_dataDir + "/tallisen.sqlite3");
        db.prepare("UPDATE signIns SET createdAt = createdAt - ?")
            .bind(1, server::Store::kSignInLifetimeMs + 1)
            .run();
    }
    EXPECT_FALSE(prepareCode().empty()) << "codes nobody completed in time are forgotten";
}

TEST(SignInThrottle, EachLimitHoldsForItsWindowOnly)
{
    const auto start = SignInThrottle::Clock::now();
    struct Case
    {
        const char* name;
        int failures;
        bool manyAccounts;
        std::chrono::seconds later;
        bool stopped;
    };
    const std::vector<Case> cases {
        { "one short of the account limit", SignInThrottle::kAccountFailures - 1, false, {}, false },
        { "at the account limit", SignInThrottle::kAccountFailures, false, {}, true },
        { "at the account limit, window over", SignInThrottle::kAccountFailures, false,
            SignInThrottle::kWindow, false },
        { "one address, many accounts, under its limit", SignInThrottle::kAddressFailures - 1, true, {},
            false },
        { "one address, many accounts, at its limit", SignInThrottle::kAddressFailures, true, {}, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInThrottle throttle;
        for (int i = 0; i < c.failures; ++i) {
            throttle.recordFailure(c.manyAccounts ? "user" + std::to_string(i) : "alice", "10.0.0.1", start);
        }
        const auto wait = throttle.wait(c.manyAccounts ? "fresh" : "alice", "10.0.0.1", start + c.later);
        EXPECT_EQ(wait.count() > 0, c.stopped) << wait.count();
        EXPECT_LE(wait, std::chrono::duration_cast<std::chrono::seconds>(SignInThrottle::kWindow));
    }
}

TEST_F(SignInAttack, RevokedAndIdleTokensNoLongerWork)
{
    const std::string kept = signIn("alice@example.com");
    const std::string revoked = signIn("alice@example.com");
    const std::string idle = signIn("alice@example.com");
    const auto tokens = m_server->store().tokens("alice@example.com");
    ASSERT_EQ(tokens.size(), 3u);
    const std::string revokedId = server::Secrets::sha256Hex(revoked).substr(0, tokens.front().id.size());
    EXPECT_EQ(m_server->store().revokeTokens("alice@example.com", revokedId), 1);
    EXPECT_EQ(m_server->store().revokeTokens("alice@example.com", std::string()), 0);
    {
        server::Database db(m_dataDir + "/tallisen.sqlite3");
        db.prepare("UPDATE tokens SET lastUsedAt = lastUsedAt - ? WHERE hash = ?")
            .bind(1, std::int64_t { 31 } * 24 * 3600 * 1000)
            .bind(2, server::Secrets::sha256Hex(idle))
            .run();
    }
    EXPECT_EQ(meEmail(kept), "alice@example.com");
    for (const auto& token : { revoked, idle }) {
        const auto answer = client()->Get("/v1/me", bearer(token));
        EXPECT_EQ(answer->status, 401);
    }
    EXPECT_EQ(m_server->store().tokens("alice@example.com").size(), 1u);
}

TEST_F(SignInAttack, TheOwnersUserCommandDecidesWhoGetsIn)
{
    EXPECT_EQ(userCommand({ "add", "Carol@Example.com", "--name", "Carol" }, "short\n"), 2);
    EXPECT_NE(m_errors.find("at least"), std::string::npos) << m_errors;
    ASSERT_EQ(userCommand({ "add", "Carol@Example.com", "--name", "Carol" }, "carol's first password\n"), 0)
        << m_errors;
    EXPECT_EQ(userCommand({ "add", "carol@example.com" }, "another password here\n"), 1);

    const std::string code = prepareCode();
    ASSERT_EQ(approve(code, "carol@example.com", "carol's first password")->status, 200);
    const std::string token = json(exchange(code)).at("token");
    EXPECT_EQ(meEmail(token), "carol@example.com");
    ASSERT_EQ(userCommand({ "list" }), 0);
    EXPECT_NE(m_output.str().find("carol@example.com\tCarol\tpassword\t1 tokens"), std::string::npos)
        << m_output.str();
    ASSERT_EQ(userCommand({ "tokens", "carol@example.com" }), 0);
    EXPECT_EQ(m_output.str().find(token), std::string::npos);

    ASSERT_EQ(userCommand({ "password", "carol@example.com" }, "carol's second password\n"), 0);
    EXPECT_EQ(client()->Get("/v1/me", bearer(token))->status, 401);
    EXPECT_EQ(approve(prepareCode(), "carol@example.com", "carol's first password")->status, 401);
    EXPECT_EQ(approve(prepareCode(), "carol@example.com", "carol's second password")->status, 200);

    ASSERT_EQ(userCommand({ "allow", "carol@example.com", "team@example.com" }), 0);
    ASSERT_EQ(userCommand({ "remove", "carol@example.com" }), 0) << m_errors;
    EXPECT_EQ(approve(prepareCode(), "carol@example.com", "carol's second password")->status, 401);
    EXPECT_EQ(userCommand({ "remove", "carol@example.com" }), 1);
    EXPECT_EQ(userCommand({ "explode", "carol@example.com" }), 2);
}

TEST(Passwords, OnlyTheRightPasswordMatchesAndTamperedHashesNeverDo)
{
    const std::string stored = server::Passwords::hash("a long enough password");
    EXPECT_EQ(stored.find("a long enough password"), std::string::npos);
    EXPECT_NE(stored, server::Passwords::hash("a long enough password")) << "salted";
    EXPECT_TRUE(server::Passwords::verify("a long enough password", stored));
    const auto lastField = stored.rfind('$');
    for (const std::string& tampered : { std::string(), std::string("plain text"),
             "scrypt$1099511627776" + stored.substr(stored.find('$', 7)), stored.substr(0, lastField),
             stored.substr(0, lastField + 1) + std::string(64, '0'), "bcrypt" + stored.substr(6) }) {
        SCOPED_TRACE(tampered);
        EXPECT_FALSE(server::Passwords::verify("a long enough password", tampered));
    }
    EXPECT_FALSE(server::Passwords::verify("a long enough passwore", stored));
}

TEST(ServerOptions, TheUpstreamKeyNeverComesFromTheCommandLineOrAFileOthersRead)
{
    using server::ServerOptions;
    const SpeechFiles::TemporaryDirectory directory;
    const std::string key = directory.file("key");
    std::ofstream(key) << "sk-test-key\n";
    ::chmod(key.c_str(), 0644);
    EXPECT_THROW(ServerOptions::parse({ "--openai-api-key", "sk-test-key" }), std::invalid_argument);
    EXPECT_THROW(ServerOptions::parse({ "--openai-api-key-file", key }), std::invalid_argument);
    EXPECT_THROW(
        ServerOptions::parse({ "--openai-api-key-file", directory.file("missing") }), std::invalid_argument);
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(ServerOptions::parse({ "--openai-api-key-file", key }).openAiApiKey, "sk-test-key");
}

TEST(ServerOptions, AutomaticSignInOnlyForAServerNoOtherMachineReaches)
{
    using server::ServerOptions;
    struct Case
    {
        std::vector<std::string> arguments;
        bool accepted;
    };
    const std::vector<Case> cases {
        { { "--sign-in-as", "a@example.com" }, true },
        { { "--listen", "[::1]:0", "--sign-in-as", "a@example.com" }, true },
        { { "--listen", "localhost:0", "--sign-in-as", "a@example.com" }, true },
        { { "--listen", "0.0.0.0:8443", "--self-signed", "--sign-in-as", "a@example.com" }, false },
        { { "--public-url", "https://tallisen.example.com", "--sign-in-as", "a@example.com" }, false },
        { { "--public-url", "http://127.0.0.1:9000@evil.example", "--sign-in-as", "a@example.com" }, false },
        { { "--public-url", "http://127.0.0.1:9000/", "--sign-in-as", "a@example.com" }, true },
        // Spelled like loopback, resolved to nothing of the kind.
        { { "--listen", "127.0.0.1.example.invalid:8080" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        if (c.accepted) {
            EXPECT_NO_THROW(ServerOptions::parse(c.arguments));
        } else {
            EXPECT_THROW(ServerOptions::parse(c.arguments), std::invalid_argument);
        }
    }
}

} // namespace
