// The server-log window against the fake qxserver over TCP: the command it sends, what it shows of the
// stream, how the stream ends, its failures, and the bounded, scroll-keeping view; and the stream reader
// under any split of any bytes.

#include "client/settings/ServerLogController.h"
#include "platform/NotificationCenter.h"
#include "tests/client/settings/SettingsTestFixture.h"
#include "tests/support/LiveHeap.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QSignalSpy>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace qxsettingstest;

namespace {

class ServerLogTest : public MirrorFixture {
protected:
    void SetUp() override
    {
        MirrorFixture::SetUp();
        qx::Preferences::setValue("serverRemote", true);
        qx::Preferences::setValue("serverAddress", "127.0.0.1");
    }
    void TearDown() override
    {
        controller.reset();
        MirrorFixture::TearDown();
    }

    void open(const QVariantMap& settings = {{"file_log", "/var/log/qxserver.log"}})
    {
        startMirror(settings);
        qx::Preferences::setValue("serverPort", server->port());
        controller = std::make_unique<ServerLogController>();
        controller->image = image.get();
        controller->loadInterface();
    }

    QString shown() const { return controller->ReceiveDataView->toPlainText(); }

    // The fake's connection that sent the newest tail command (0 when none came).
    int logConnection() const
    {
        int conn = 0;
        server->waitForLine([&](const qxfake::ReceivedLine& l) { return l.line.rfind("attach ", 0) == 0; }, kWait);
        for (const auto& l : server->received())
            if (l.line.rfind("attach ", 0) == 0)
                conn = l.connection;
        return conn;
    }

    std::unique_ptr<ServerLogController> controller;
};

// The fake follows its own log file: the last lines at once, then what the server writes, until the
// window closes.
TEST_F(ServerLogTest, FollowsTheServersOwnLog)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("qxserver.log");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (int i = 1; i <= 30; ++i)
            f.write(QByteArray("old line ") + QByteArray::number(i) + "\n");
    }
    open({{"file_log", path}});
    server->setLogFile(path.toStdString());
    qx::Preferences::setValue("serverLogCount", 12);
    controller->startSession();
    // Twelve lines: the last old ones and the server's own lines about this connection.
    ASSERT_TRUE(qxtest::waitFor([&] { return shown().contains("old line 30"); }, kWait)) << shown().toStdString();
    EXPECT_TRUE(shown().startsWith("old line ")) << shown().toStdString();
    EXPECT_FALSE(shown().contains("old line 18\n"));
    // A command the session sends is written to the log and appears.
    QString reply;
    session->SendString("stat", &reply, 0);
    ASSERT_TRUE(qxtest::waitFor([&] { return shown().contains("] stat"); }, kWait)) << shown().toStdString();
    QSignalSpy ended(controller.get(), &ServerLogController::streamEnded);
    controller->disconnect();
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() == 1; }, kWait));
}

// The tail command, at once, without a "sender" line, with the line count the preference gives.
TEST_F(ServerLogTest, SendsTheTailCommandWithTheStoredLineCount)
{
    open();
    struct Case {
        QVariant stored;
        const char* count;
    };
    const Case cases[] = {{QVariant(), "20"}, {0, "20"}, {5, "10"}, {-3, "10"}, {10, "10"}, {35, "35"}, {50, "50"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        if (c.stored.isValid())
            qx::Preferences::setValue("serverLogCount", c.stored);
        else
            qx::Preferences::remove("serverLogCount");
        server->clearReceived();
        const size_t before = server->acceptedCount();
        controller->startSession();
        ASSERT_TRUE(controller->isConnected());
        const std::string expected = std::string("attach tail -f -n ") + c.count + " /var/log/qxserver.log";
        ASSERT_TRUE(server->waitForLine(expected, kWait));
        ASSERT_EQ(server->acceptedCount(), before + 1);
        const int conn = logConnection();
        EXPECT_EQ(server->receivedLines(conn), std::vector<std::string>{expected});
        EXPECT_EQ(server->senderOf(conn), 0u);
        controller->disconnect();
    }
}

// The greeting stays hidden, the log between the prompts appears chunk by chunk, and the closing prompt
// ends the session and closes the window.
TEST_F(ServerLogTest, ShowsTheLogBetweenThePromptsAndClosesAtTheSecond)
{
    open();
    server->setGreeting("Welcome to the test server, greeting text");
    server->scriptChunks("attach", {"first line\n", "second line\n"}, 20);
    controller->window->show();
    if (!controller->isConnected())
        controller->startSession();
    // The last line end waits for what follows: it could begin the closing prompt.
    ASSERT_TRUE(qxtest::waitFor([&] { return shown() == "first line\nsecond line"; }, kWait)) << shown().toStdString();
    EXPECT_FALSE(shown().contains("Welcome"));
    EXPECT_TRUE(controller->window->isVisible());
    QSignalSpy ended(controller.get(), &ServerLogController::streamEnded);
    ASSERT_TRUE(server->pushRaw(logConnection(), "\nqxs>"));
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() == 1; }, kWait));
    EXPECT_FALSE(controller->isConnected());
    EXPECT_FALSE(controller->window->isVisible());
    EXPECT_TRUE(shown().isEmpty());
}

// Closing the window shuts our side; the server's end of the stream then ends the thread. The end of an
// old connection leaves a newer one running.
TEST_F(ServerLogTest, OnlyItsOwnConnectionStopsWhenAStreamEnds)
{
    open();
    controller->window->show();
    if (!controller->isConnected())
        controller->startSession();
    const int first = logConnection();
    ASSERT_NE(first, 0);
    QSignalSpy ended(controller.get(), &ServerLogController::streamEnded);
    server->clearReceived();
    controller->startSession(); // a fresh connection while the first still ends
    ASSERT_NE(logConnection(), 0);
    ASSERT_NE(logConnection(), first);
    server->closeConnection(first);
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() == 1; }, kWait));
    EXPECT_TRUE(controller->isConnected());
    EXPECT_TRUE(controller->window->isVisible());
    // A mirror reset stops the live one.
    qx::NotificationCenter::defaultCenter().post("resetImage");
    ASSERT_TRUE(qxtest::waitFor([&] { return !controller->isConnected(); }, kWait));
    EXPECT_FALSE(controller->window->isVisible());
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() == 2; }, kWait));
}

TEST_F(ServerLogTest, FailuresShowTheirMessage)
{
    struct Case {
        const char* what;
        QVariantMap settings;
        QStringList without; // settings the fake does not have
        bool mirror;
        quint16 port; // 0: the fake's
        QString message;
    };
    const Case cases[] = {
        {"no mirror", {}, {}, false, 0, ServerLogController::kNoSettings},
        {"no file_log", {}, {"file_log"}, true, 0, ServerLogController::kNoFileLocation},
        {"line break in the path", {{"file_log", "/tmp/x.log"}}, {}, true, 0,
         ServerLogController::kFormatProblem},
        {"nothing listens", {{"file_log", "/tmp/x.log"}}, {}, true, 1, ServerLogController::kConnectFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startMirror(c.settings, c.without);
        qx::Preferences::setValue("serverPort", c.port ? c.port : server->port());
        controller = std::make_unique<ServerLogController>();
        controller->image = c.mirror ? image.get() : nullptr;
        if (QString(c.what) == "line break in the path") {
            // The protocol carries no line break in a value; the mirror's copy gets one directly.
            std::lock_guard g(image->getLock());
            image->itemByUID(0)->getMetaData()["file_log"] = "/tmp/x.log\nshutdown";
        }
        controller->loadInterface();
        const size_t before = server->acceptedCount();
        controller->startSession();
        // A refused connection is heard from the connecting thread; the others fail at once.
        EXPECT_TRUE(qxtest::waitFor([&] { return shown() == c.message; }, kWait)) << shown().toStdString();
        EXPECT_FALSE(controller->isConnected());
        EXPECT_EQ(server->acceptedCount(), before);
        controller.reset();
        stopMirror();
    }
}

// A host that takes the connection's first packet and never answers: a listener whose queue is full
// drops every further one.
class SilentHost {
public:
    SilentHost()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        m_port = ntohs(a.sin_port);
        // Fill the queue: connections that complete without being accepted, until one does not.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                continue;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0)
                return; // this one hangs: the queue is full
        }
        m_port = 0;
    }
    ~SilentHost()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    quint16 port() const { return m_port; } // 0 when the queue could not be filled

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
    quint16 m_port = 0;
};

// Against a host that drops packets the window stays responsive while the connection is tried, and
// shows the failure when the time limit passes.
TEST_F(ServerLogTest, ConnectingNeverBlocksTheWindow)
{
    SilentHost silent;
    ASSERT_NE(silent.port(), 0) << "could not make a silent listener";
    open();
    qx::Preferences::setValue("serverPort", silent.port());
    const int limit = ServerLogController::connectTimeoutMs;
    ServerLogController::connectTimeoutMs = 1000;
    QSignalSpy ended(controller.get(), &ServerLogController::connectEnded);
    controller->startSession();
    // startSession came back while the connection is still being tried.
    EXPECT_TRUE(controller->isConnected());
    EXPECT_TRUE(ended.isEmpty());
    EXPECT_NE(shown(), ServerLogController::kConnectFailed);
    ASSERT_TRUE(qxtest::waitFor([&] { return !ended.isEmpty(); }, kWait));
    EXPECT_FALSE(ended.first().first().toBool());
    EXPECT_EQ(shown(), ServerLogController::kConnectFailed);
    EXPECT_FALSE(controller->isConnected());

    // Closing the window while a connection is tried lets it go: the late outcome changes nothing, and
    // the next session connects to the fake.
    qx::Preferences::setValue("serverPort", silent.port());
    controller->startSession();
    controller->disconnect();
    EXPECT_FALSE(controller->isConnected());
    ServerLogController::connectTimeoutMs = limit;
    qx::Preferences::setValue("serverPort", server->port());
    server->clearReceived();
    controller->startSession();
    ASSERT_TRUE(server->waitForLine("attach tail -f -n 20 /var/log/qxserver.log", kWait));
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() >= 2; }, kWait));
    EXPECT_TRUE(ended.last().first().toBool());
    EXPECT_TRUE(controller->isConnected());
    controller->disconnect();
}

// The view is never blank without a word: it says that it connects, then that it waits for the log, until
// the log's text comes; a connection that fails says so in its place.
TEST_F(ServerLogTest, SaysWhatItWaitsForUntilTheLogComes)
{
    SilentHost silent;
    ASSERT_NE(silent.port(), 0) << "could not make a silent listener";
    open();
    const auto says = [&](const QString& word) {
        return shown().isEmpty() && controller->ReceiveDataView->placeholderText() == word;
    };
    QSignalSpy ended(controller.get(), &ServerLogController::connectEnded);

    // Connecting, to a host that never answers: the word stands until the attempt fails.
    qx::Preferences::setValue("serverPort", silent.port());
    const int limit = ServerLogController::connectTimeoutMs;
    ServerLogController::connectTimeoutMs = 1000;
    controller->startSession();
    EXPECT_TRUE(says(ServerLogController::kConnecting)) << shown().toStdString();
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() == 1; }, kWait));
    ServerLogController::connectTimeoutMs = limit;
    EXPECT_EQ(shown(), ServerLogController::kConnectFailed);
    EXPECT_TRUE(controller->ReceiveDataView->placeholderText().isEmpty());

    // Connected, the server silent after its greeting: the view says it waits; the log's text replaces it.
    qx::Preferences::setValue("serverPort", server->port());
    server->scriptChunks("attach", {});
    controller->startSession();
    EXPECT_TRUE(says(ServerLogController::kConnecting)) << shown().toStdString();
    ASSERT_TRUE(qxtest::waitFor([&] { return ended.count() == 2; }, kWait));
    EXPECT_TRUE(ended.last().first().toBool());
    EXPECT_TRUE(says(ServerLogController::kWaiting)) << shown().toStdString();
    ASSERT_TRUE(server->pushRaw(logConnection(), "log line\n"));
    ASSERT_TRUE(qxtest::waitFor([&] { return shown() == "log line"; }, kWait)) << shown().toStdString();
    controller->disconnect();
}

// Past 65,536 characters the oldest text goes, at least 2,048 characters up to a line end.
TEST_F(ServerLogTest, ViewStaysBoundedAndStartsAtALine)
{
    open();
    controller->window->resize(400, 300);
    const QString line = QString(99, u'x') + u'\n';
    QString all;
    for (int i = 0; i < 700; ++i) {
        const QString numbered = QString::number(i).rightJustified(5, u'0') + line.mid(5);
        all += numbered;
        controller->DisplayNewDataInMainThread(numbered, Qt::black);
        const QString now = shown();
        ASSERT_LE(now.size(), ServerLogController::kMaxCharacters + line.size());
        ASSERT_TRUE(all.endsWith(now)) << i;
        ASSERT_TRUE(now.isEmpty() || all.size() == now.size() || all.at(all.size() - now.size() - 1) == u'\n');
    }
    EXPECT_LT(shown().size(), all.size());
}

// A log followed all day in bounded memory: the view keeps no undo history, so the text its bound drops is
// given back; and reads larger than one drop still leave it within the bound.
TEST_F(ServerLogTest, ManyTimesItsBoundInLinesKeepsItsMemoryBounded)
{
    open();
    QTextDocument* doc = controller->ReceiveDataView->document();
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    // Each run: eight times the bound in lines of 100 characters, arriving ten lines to a read, each read
    // in an event of its own between which the view does its work.
    constexpr int kReads = 8 * ServerLogController::kMaxCharacters / 1000;
    auto line = [](int i) { return QString::number(i).rightJustified(9) + u' ' + QString(90, u'.'); };
    int n = 0;
    const long long growth = qxtest::heapGrowthOverRuns(kReads, [&] {
        QString read;
        for (int i = 0; i < 10; ++i, ++n)
            read += line(n) + u'\n';
        controller->DisplayNewDataInMainThread(read, Qt::black);
        QCoreApplication::processEvents();
        ASSERT_LE(doc->characterCount() - 1, ServerLogController::kMaxCharacters);
        ASSERT_EQ(doc->availableUndoSteps(), 0);
    });
    const long long fed = kReads * 1000LL * qsizetype(sizeof(QChar));
    EXPECT_LT(growth, fed / 8) << "grew " << growth << " bytes for " << fed << " bytes of lines";
    EXPECT_TRUE(shown().endsWith(line(n - 1) + u'\n'));
    EXPECT_TRUE(shown().section(u'\n', 0, 0).endsWith(QString(90, u'.')));

    // Emptied at the window's close, or showing a failure's message, it still keeps no history.
    controller->window->close();
    controller->DisplayNewDataInMainThread("after close\n", Qt::black);
    qx::Preferences::setValue("serverPort", 0); // nowhere to connect to
    controller->startSession();
    ASSERT_EQ(shown(), ServerLogController::kConnectFailed);
    controller->DisplayNewDataInMainThread("more\n", Qt::black);
    EXPECT_EQ(controller->ReceiveDataView->document(), doc);
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    EXPECT_EQ(doc->availableUndoSteps(), 0);
}

TEST_F(ServerLogTest, ScrollPositionIsKeptUnlessAtTheEnd)
{
    open();
    controller->window->resize(400, 200);
    controller->window->show();
    controller->disconnect();
    for (int i = 0; i < 200; ++i)
        controller->DisplayNewDataInMainThread(QStringLiteral("line %1\n").arg(i), Qt::black);
    QScrollBar* bar = controller->ReceiveDataView->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20);
    EXPECT_EQ(bar->value(), bar->maximum()); // followed the end
    bar->setValue(5);
    controller->DisplayNewDataInMainThread("more\n", Qt::black);
    EXPECT_EQ(bar->value(), 5);
    bar->setValue(bar->maximum());
    controller->DisplayNewDataInMainThread("and more\n", Qt::black);
    EXPECT_EQ(bar->value(), bar->maximum());
}

// The reader on its own: a prompt split anywhere is found, the greeting never shows.
TEST(ServerLogStream, PromptIsFoundAcrossAnySplit)
{
    const std::string stream = "greeting\nqxs>log one\nlog two\n\nqxs>never shown";
    for (size_t a = 1; a < stream.size(); ++a) {
        ServerLogStreamReader reader;
        QString shown;
        bool ended = false;
        size_t at = 0;
        // Reads of `a` bytes each.
        while (at < stream.size() && !ended) {
            const size_t n = std::min(a, stream.size() - at);
            const auto step = reader.feed(stream.data() + at, n);
            shown += step.show;
            ended = step.end;
            at += n;
        }
        SCOPED_TRACE(a);
        EXPECT_TRUE(ended);
        EXPECT_FALSE(shown.contains("greeting"));
        EXPECT_FALSE(shown.contains("never"));
        EXPECT_FALSE(shown.contains("qxs>"));
        // Exactly the text between the prompts, however the reads fall.
        EXPECT_EQ(shown, "log one\nlog two\n") << shown.toStdString();
    }
}

// Any bytes split anywhere: no crash, no read out of bounds (the sanitizer build checks), and nothing
// shown after the end.
TEST(ServerLogStream, RandomBytesAndSplitsAreSafe)
{
    std::mt19937 random(20261216);
    const std::string pieces[] = {"\nqxs>", "\n", "qxs>", "\xc3", "\xa9", "\xff", "\x00", "log text "};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const int parts = int(random() % 40);
        for (int i = 0; i < parts; ++i) {
            if (random() % 3 == 0)
                bytes += char(random() % 256);
            else
                bytes += pieces[random() % std::size(pieces)];
        }
        ServerLogStreamReader reader;
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t n = std::min<size_t>(1 + random() % 300, bytes.size() - at);
            std::vector<char> read(bytes.begin() + qsizetype(at), bytes.begin() + qsizetype(at + n));
            const auto step = reader.feed(read.data(), read.size());
            if (step.end)
                break;
            at += n;
        }
    }
}

} // namespace
