// SPDX-License-Identifier: Apache-2.0
// What only real servers show: encryption, keys, several servers, headers, and what a server says in its own words.
#include "tools/kesto-uplink/transport/NatsServer.h"

#include "kesto-uplink/transport/JetStream.h"
#include "platform/linux/files/FileDescriptor.h"
#include "support/TemporaryDirectory.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace uplink_test {
namespace {

using kesto_uplink::Answer;
using kesto_uplink::Credentials;
using kesto_uplink::JetStream;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

const Credentials alpha{.name = "alpha", .password = "secret", .isPlain = true};
// What must come may take long on a busy machine.
constexpr kesto_uplink::TimeLimits limits{.connect = 10s, .answer = 10s};
// Of calls that no server ever answers, so that they wait so long each time.
constexpr kesto_uplink::TimeLimits limitsWithoutAnswer{.connect = 10s, .answer = 5s};

// An authority, and a server's certificate for a host, as an administrator makes them.
class Certificates {
public:
    Certificates(const std::string& host, const std::string& validity)
    {
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=authority");
        run("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=" + host);
        support::writeFile(directory_ / "names", "subjectAltName = DNS:" + host);
        // `x509` itself cannot make a certificate that has ended.
        support::writeFile(directory_ / "ca.conf",
                           "[ca]\ndefault_ca=own\n[own]\ndatabase=index\nserial=serial\nnew_certs_dir=.\n"
                           "default_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n");
        support::writeFile(directory_ / "index", "");
        support::writeFile(directory_ / "serial", "01");
        run("openssl ca -batch -config ca.conf -keyfile ca.key -cert ca.pem -in server.csr -out server.pem -notext "
            "-extfile names "
            + validity);
    }

    [[nodiscard]] std::filesystem::path authority() const { return directory_ / "ca.pem"; }
    [[nodiscard]] NatsServer::Setup setup() const
    {
        return {.tls = fmt::format("cert_file: \"{}\"\nkey_file: \"{}\"\ntimeout: 5",
                                   (directory_ / "server.pem").native(), (directory_ / "server.key").native())};
    }

private:
    void run(const std::string& command)
    {
        const std::string line = "cd '" + directory_.path().native() + "' && " + command + " >openssl.log 2>&1";
        if (std::system(line.c_str()) != 0) // NOLINT: the test's own command
            throw std::runtime_error(command + ": " + support::readFile(directory_ / "openssl.log"));
    }

    support::TemporaryDirectory directory_;
};

// A port on loopback where a test stands in for the server.
class Listener {
public:
    Listener()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(socket_.get(), 1), 0);
        EXPECT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        port_ = ntohs(address.sin_port);
    }

    [[nodiscard]] std::string url() const { return fmt::format("nats://127.0.0.1:{}", port_); }
    [[nodiscard]] platform::FileDescriptor accept() const
    {
        return platform::FileDescriptor(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    platform::FileDescriptor socket_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port_ = 0;
};

const std::string valid = "-days 1";
const std::string ended = "-startdate 20200101000000Z -enddate 20200102000000Z";

Answer connectByTLS(const NatsServer& server, const std::filesystem::path& authority,
                    const std::string& host = "localhost")
{
    return JetStream({.urls = {server.url("tls", host)}, .authorities = authority},
                     {.name = "alpha", .password = "secret"}, limits)
        .connect();
}

TEST(JetStream, itSendsThroughTLSToAServerWhoseCertificateIsTrusted)
{
    const Certificates certificates("localhost", valid);
    NatsServer server(certificates.setup());
    JetStream transport({.urls = {server.url("tls", "localhost")}, .authorities = certificates.authority()},
                        {.name = "alpha", .password = "secret"}, limits);
    const Answer connected = transport.connect();
    ASSERT_EQ(connected.kind, Answer::Kind::Stored) << connected.sentence;
    EXPECT_TRUE(transport.put("a", "1").isStored());
    EXPECT_EQ(server.stored().size(), 1U);
}

TEST(JetStream, aCertificateOfAnotherAuthorityIsRefused)
{
    const Certificates certificates("localhost", valid);
    const Certificates others("localhost", valid);
    const NatsServer server(certificates.setup());
    const Answer answer = connectByTLS(server, others.authority());
    EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    EXPECT_THAT(answer.sentence, HasSubstr("is not trusted"));
    EXPECT_EQ(connectByTLS(server, {}).kind, Answer::Kind::Refused); // the system does not know it either
}

TEST(JetStream, aCertificateThatHasEndedIsRefused)
{
    const Certificates certificates("localhost", ended);
    const NatsServer server(certificates.setup());
    const Answer answer = connectByTLS(server, certificates.authority());
    EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    EXPECT_THAT(answer.sentence, HasSubstr("has expired"));
}

TEST(JetStream, aCertificateOfAnotherHostIsRefused)
{
    const Certificates certificates("elsewhere.example", valid);
    const NatsServer server(certificates.setup());
    const Answer answer = connectByTLS(server, certificates.authority());
    EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    EXPECT_THAT(answer.sentence, HasSubstr("is not trusted"));
}

TEST(JetStream, anAuthorityThatCannotBeReadIsNamed)
{
    const NatsServer server;
    const Answer answer = connectByTLS(server, "/nowhere/ca.pem");
    EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    EXPECT_THAT(answer.sentence, HasSubstr("check servers and ca"));
}

TEST(JetStream, encryptionIsNeverGivenUpSilently)
{
    const NatsServer server;
    EXPECT_EQ(connectByTLS(server, {}).kind, Answer::Kind::Refused);
    const Answer plain = JetStream({.urls = {server.url()}}, {.name = "alpha", .password = "secret"}, limits).connect();
    EXPECT_EQ(plain.kind, Answer::Kind::Refused);
    EXPECT_THAT(plain.sentence, HasSubstr("plain = true"));
}

TEST(JetStream, aServerThatInsistsOnEncryptionIsVerifiedThoughTheConfigurationDoesNot)
{
    const Certificates certificates("localhost", valid);
    const NatsServer server(certificates.setup());
    EXPECT_EQ(JetStream({.urls = {server.url()}}, alpha, limits).connect().kind, Answer::Kind::Refused);
    const kesto_uplink::Servers numbered{.urls = {server.url()}, .authorities = certificates.authority()};
    EXPECT_EQ(JetStream(numbered, alpha, limits).connect().kind, Answer::Kind::Refused); // 127.0.0.1 is not localhost
    const kesto_uplink::Servers named{.urls = {server.url("nats", "localhost")},
                                      .authorities = certificates.authority()};
    EXPECT_EQ(JetStream(named, alpha, limits).connect().kind, Answer::Kind::Stored);
}

TEST(JetStream, aKeyProvesTheName)
{
    NatsServer server;
    Credentials keyed{.name = "keyed",
                      .publicKey = "UB43KVROR7TFJ6KAPCYRF2FJROTZAH4FHLTJLPWX4DRZCC5NASLGJBFE",
                      .seed = "SUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ",
                      .isPlain = true};
    JetStream transport({.urls = {server.url()}}, keyed, limits);
    ASSERT_TRUE(transport.connect().isStored());
    EXPECT_TRUE(transport.put("a", "1").isStored());
    EXPECT_THAT(server.stored(), ElementsAre(StoredMessage{"kesto.events.keyed", "a", "1", "1"}));

    keyed.seed = "SUAAEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPSAIOM6Y"; // not the key's
    const Answer answer = JetStream({.urls = {server.url()}}, keyed, limits).connect();
    EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    EXPECT_THAT(answer.sentence, HasSubstr("key"));
}

TEST(JetStream, aBatchComesUnderTheSubjectOfItsNameWithItsEdition)
{
    NatsServer server;
    JetStream transport({.urls = {server.url()}}, alpha, limits);
    ASSERT_TRUE(transport.connect().isStored());
    EXPECT_TRUE(transport.put("d:e:1:2", "bytes").isStored());
    EXPECT_THAT(server.stored(), ElementsAre(StoredMessage{"kesto.events.alpha", "d:e:1:2", "1", "bytes"}));
}

TEST(JetStream, anotherServerTakesTheBatchesOfOneThatIsAway)
{
    NatsServer first;
    NatsServer second;
    first.kill();
    for (int attempt = 0; attempt < 6; ++attempt) { // the order is random
        JetStream transport({.urls = {first.url(), second.url()}}, alpha, limits);
        ASSERT_TRUE(transport.connect().isStored());
        EXPECT_TRUE(transport.put(fmt::format("{}", attempt), "1").isStored());
    }
    EXPECT_EQ(second.stored().size(), 6U);
}

TEST(JetStream, aServerThatRefusesIsToldBeforeOneThatIsAway)
{
    NatsServer away;
    const NatsServer present;
    away.kill();
    for (int attempt = 0; attempt < 6; ++attempt) {
        const Answer answer = JetStream({.urls = {away.url(), present.url()}},
                                        {.name = "alpha", .password = "guessed", .isPlain = true}, limits)
                                  .connect();
        EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    }
}

TEST(JetStream, serversWithoutTheStreamAreAway)
{
    NatsServer server({.hasStreams = false});
    JetStream transport({.urls = {server.url()}}, alpha, limitsWithoutAnswer);
    ASSERT_TRUE(transport.connect().isStored());
    const Answer answer = transport.put("a", "1");
    EXPECT_EQ(answer.kind, Answer::Kind::Away);
    EXPECT_THAT(answer.sentence, HasSubstr("kesto.events.alpha"));
    const auto confirmation = transport.lastConfirmation("0123");
    ASSERT_FALSE(confirmation.has_value());
    EXPECT_THAT(confirmation.error().sentence, HasSubstr("KESTO_STORED"));
}

// Speaks the least that a client needs to connect.
void greet(int client)
{
    const std::string greeting = "INFO {\"server_id\":\"a\",\"version\":\"2.10.0\",\"proto\":1,\"headers\":true,"
                                 "\"max_payload\":1048576}\r\n";
    EXPECT_EQ(::write(client, greeting.data(), greeting.size()), greeting.size());
    std::array<char, 4096> bytes{};
    for (std::string heard; !heard.contains("PING\r\n");) {
        const ssize_t size = ::read(client, bytes.data(), bytes.size());
        ASSERT_GT(size, 0) << heard;
        heard.append(bytes.data(), static_cast<std::size_t>(size));
    }
    EXPECT_EQ(::write(client, "PONG\r\n", 6), 6);
}

TEST(JetStream, aConnectionMayEndWhileConfirmationsCome)
{
    constexpr int connections = 100;
    const Listener listener;
    std::jthread server([&] {
        const std::string message = "MSG kesto.stored.alpha.0123 1 0\r\n\r\n"; // of the first subscription
        std::string messages;
        for (int number = 0; number < 1000; ++number)
            messages += message;
        for (int number = 0; number < connections; ++number) {
            const platform::FileDescriptor client = listener.accept();
            greet(client.get());
            while (::send(client.get(), messages.data(), messages.size(), MSG_NOSIGNAL) > 0) { }
        }
    });
    for (int number = 0; number < connections; ++number) {
        JetStream transport({.urls = {listener.url()}}, alpha, {.connect = 10s, .answer = 5ms});
        ASSERT_TRUE(transport.connect().isStored());
        EXPECT_FALSE(transport.lastConfirmation("0123")); // the server answers no question
        transport.disconnect();
    }
}

TEST(JetStream, anInterruptionWhileItConnectsEndsThatCallAndAllLaterOnes)
{
    const Listener listener;
    JetStream transport({.urls = {listener.url()}}, alpha, limits);
    std::jthread server([&] {
        const platform::FileDescriptor client = listener.accept();
        transport.interrupt();
        greet(client.get());
    });
    EXPECT_EQ(transport.connect().kind, Answer::Kind::Interrupted);
    EXPECT_EQ(transport.put("a", "1").kind, Answer::Kind::Interrupted);
    EXPECT_EQ(transport.lastConfirmation("0123").error().kind, Answer::Kind::Interrupted);
}

TEST(JetStream, aBatchThatIsLargerThanTheServerAllowsIsRefused)
{
    NatsServer server;
    JetStream transport({.urls = {server.url()}}, alpha, limits);
    ASSERT_TRUE(transport.connect().isStored());
    const Answer answer = transport.put("a", std::string(700 << 10, 'x'));
    EXPECT_EQ(answer.kind, Answer::Kind::Refused);
    EXPECT_THAT(answer.sentence, HasSubstr("max_payload"));
}

TEST(JetStream, aSentenceOfARefusalNamesTheSubject)
{
    const NatsServer server;
    JetStream forger({.urls = {server.url()}}, {.name = "forger", .password = "secret", .isPlain = true},
                     limitsWithoutAnswer);
    ASSERT_TRUE(forger.connect().isStored());
    EXPECT_THAT(forger.put("a", "1").sentence, HasSubstr("kesto.events.forger"));
}

TEST(JetStream, aBrokenConfirmationConfirmsNothing)
{
    NatsServer server;
    JetStream transport({.urls = {server.url()}}, alpha, limits);
    ASSERT_TRUE(transport.connect().isStored());
    for (const char* text :
         {"", "no JSON", "[]", R"({"epoch":"aa"})", R"({"epoch":"aa","id":-1})", R"({"epoch":1,"id":1})"}) {
        server.publish("kesto.stored.alpha.0123", text);
        EXPECT_EQ(transport.lastConfirmation("0123").value(), std::nullopt) << text;
    }
}

TEST(JetStream, anEntryThatIsNoServerIsNamed)
{
    const auto sentence = [](const std::string& url) {
        return JetStream({.urls = {url}}, alpha, limits).connect().sentence;
    };
    EXPECT_THAT(sentence("nats://me:secret@127.0.0.1:1"), HasSubstr("credentials file"));
    EXPECT_THAT(sentence("http://127.0.0.1:1"), HasSubstr("must begin with tls://"));
    EXPECT_THAT(JetStream({}, alpha, limits).connect().sentence, HasSubstr("no servers"));
}

} // namespace
} // namespace uplink_test
