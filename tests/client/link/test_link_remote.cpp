// The IAX link of a remote session: the session reaches the fake qxserver through an SSH tunnel to a real
// sshd on loopback, and the link's tunnel and call go to the session's last server address (the SSH
// tunnel's local end), through the same tunnel, to an IAX2 answerer behind the fake.

#include "audio/AudioSession.h"
#include "client/core/AuthController.h"
#include "client/core/QxSession.h"
#include "client/core/sshTunnel.h"
#include "client/link/IAXLink.h"
#include "client/link/LinkFormats.h"
#include "iax2/LoopbackAnswerer.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/AudioSessions.h"
#include "tests/support/AuthService.h"
#include "tests/support/LinkCallPeers.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TestSupport.h"

#include <QTimer>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>

#ifndef QX_AUTH_AGENT
#error "QX_AUTH_AGENT names the authAgent program of the build"
#endif

namespace {

using qxlink::IAXLink;
using Status = IAXLink::Status;
using qxtest::waitFor;

// The operator, who types the test user's password whenever ssh asks.
class Typist : public AuthPrompter {
public:
    QString password;
    // Counts the prompts, so that a test can tell how often opening the tunnel asked for a
    // password.
    int asked = 0;
    void askPassword(const QString&, Answer answer) override
    {
        ++asked;
        // Answers from the event loop, after askPassword has returned, so the caller never gets
        // its answer in the middle of its own call. The password is copied into the lambda, which
        // therefore doesn't need this object when the timer fires.
        QTimer::singleShot(0, [answer, p = password] { answer(true, p); });
    }
    void withdrawPrompt() override {}
};

using qxtest::authService;

// One sshd serves the whole suite: SetUpTestSuite creates it and TearDownTestSuite deletes it. The
// tests only borrow the pointer.
qxtest::SshdServer* g_sshd = nullptr;

// Each test gets its own fake server, answerer, tunnel controller and session. SetUp joins them
// through the preferences but connects nothing; the test body opens the tunnel and places the
// call.
class LinkRemote : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_sshd = new qxtest::SshdServer;
        g_sshd->start();
    }
    static void TearDownTestSuite()
    {
        delete g_sshd;
        g_sshd = nullptr;
    }
    void SetUp() override
    {
        // A failed start is not reported in SetUpTestSuite; it shows here as a non-empty reason,
        // which skips or fails each test before anything else is set up.
        if (!g_sshd->why.isEmpty())
            QX_SKIP_OR_FAIL(g_sshd->why);
        ASSERT_TRUE(authService().isListening());
        typist.password = g_sshd->password;
        authService().setPrompter(&typist);
        ASSERT_TRUE(fake.listen());
        ASSERT_GT(answerer.start(), 0);
        // The answerer picks its port at start, so it must be running before the fake is told
        // where to pass the IAX stream.
        fake.setIaxStreamPort(answerer.port());

        using qx::Preferences::setValue;
        setValue("serverRemote", true);
        setValue("serverAddress", "127.0.0.1");
        setValue("serverPort", fake.port());
        setValue("sshGateway", "127.0.0.1");
        setValue("sshPort", g_sshd->port);
        setValue("sshUser", g_sshd->user);
        // No fixed local port is asked for, so the test takes the real one from
        // lastServerAddress().
        setValue("sshLocPort", 0);
        sshTunnelOptions options;
        options.agentPath = QStringLiteral(QX_AUTH_AGENT);
        // With -F, ssh reads this configuration file instead of the user's own, which keeps the
        // machine's settings out of the test.
        options.extraOptions = {"-F", g_sshd->clientConfig};
        options.openTimeoutMs = 60000;
        tunnels.setOptions(options);
        session = std::make_unique<QxSession>();
        session->setTunnelController(&tunnels);
    }
    void TearDown() override
    {
        // The link goes first because its call runs through the tunnel; then the session, and last
        // the tunnels it was given by pointer.
        link.shutdown();
        link.setMainSession(nullptr);
        session.reset();
        tunnels.shutdown();
        // The service outlives the fixture, while typist is a member of it, so the pointer must be
        // withdrawn here.
        authService().setPrompter(nullptr);
        authService().forgetAnswer();
        qx::Preferences::remove("serverRemote");
        answerer.stop();
    }
    bool seen(Status s) { return statuses.seen(s); }
    std::string why() { return statuses.why(); }

    Typist typist;
    qxfake::FakeServer fake;
    iax2::LoopbackAnswerer answerer;
    sshTunnelController tunnels;
    std::unique_ptr<QxSession> session;
    IAXLink link;
    qxtest::LinkStatusLog statuses;
};

TEST_F(LinkRemote, CallGoesThroughTheSessionsSshTunnel)
{
    ASSERT_TRUE(session->connectUsePrefs());
    EXPECT_EQ(typist.asked, 1);
    const sockaddr_in server = session->lastServerAddress();
    // The address fields are in network byte order. Zero reads the same either way, but the
    // comparison with fake.port() below needs ntohs.
    ASSERT_NE(server.sin_port, 0);
    EXPECT_EQ(ntohl(server.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(ntohs(server.sin_port), fake.port()) << "a remote session's address is the tunnel's local end";

    link.setStatusSink(statuses.sink());
    ASSERT_GT(link.initialize(), 0);
    qxtest::AudioSessionPtr main(createDevicelessAudioSession(48000, 48000, 2, 2, 512));
    ASSERT_TRUE(main);
    main->targetFill = 9600;
    link.setMainSession(main.get());

    link.connectViaServer(server, {}, {}, qxlink::formatForIndex(3));
    // Waiting for either status lets a refused call end the wait at once instead of after 30
    // seconds; the next assertion then tells the two apart.
    ASSERT_TRUE(waitFor([&] { return seen(Status::Connected) || seen(Status::Disconnected); }, 30000)) << why();
    ASSERT_TRUE(seen(Status::Connected)) << why();
    EXPECT_EQ(answerer.stats().lastRateCode, 256);
    EXPECT_EQ(answerer.stats().lastFormat, 0x8000u);

    // A second of a tone goes out through the tunnel; the answerer's echo comes back into the output ring.
    qxtest::storeTone(main.get(), 1.0, 1000, 0.5f, qxtest::ToneOn::FirstChannel);
    EXPECT_TRUE(waitFor([&] { return answerer.stats().mainVoice >= 20; }, 20000)) << "packets reach the far end";
    EXPECT_TRUE(waitFor([&] { return main->outputRing->EndTime() > 20000; }, 20000)) << "and come back";

    link.disconnect();
    ASSERT_TRUE(waitFor([&] { return seen(Status::Disconnected); }, 20000));
    // The link's own status can change before the hangup has crossed the tunnel, so the far end
    // gets a wait of its own.
    EXPECT_TRUE(waitFor([&] { return answerer.stats().hangups == 1; }, 10000));
    EXPECT_EQ(answerer.stats().lastHangupCause, "Shutdown...");
    EXPECT_TRUE(session->isConnected()) << "the session's own connection is untouched by the call";
}

} // namespace
