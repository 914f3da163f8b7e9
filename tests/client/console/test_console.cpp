// The console window against the fake qxserver: notice lines, coloured traffic, the bounded text,
// password masking, the connection status and the failure sheet.
#include "client/console/QxConsoleController.h"
#include "client/core/QxSession.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "tests/fakeserver/FakeServer.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QtEndian>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using qxtest::waitFor;

namespace {

// Checks what QxConsoleController makes of server traffic, first through its static noticeLine and
// maskSecrets, then through a live controller. The fixture joins a console and a session to a fake
// server on the loopback address; text gets in by that connection, by direct DisplayNewData calls
// or by a posted "sessionResponseRecd" notification, and is read back from ReceiveDataView. Text
// arrives there through the event loop, so tests wait for an expected piece before they compare.
// Shared state lies in the preferences, which must be set before startSession or Retry for an
// attempt to use them.
QByteArray packet(qint8 type, const std::vector<quint32>& words)
{
    // Words go out big-endian whatever the host's byte order, so 0x2a becomes 00 00 00 2a.
    QByteArray payload;
    for (quint32 w : words) {
        char b[4];
        qToBigEndian(w, b);
        payload.append(b, 4);
    }
    // The header is four bytes: zero, the type, then the payload length in big-endian order. Three
    // words give a length of 12, so a type 1 packet begins 00 01 00 0c. The length excludes the
    // header itself.
    QByteArray p(4, '\0');
    p[1] = char(type);
    p[2] = char(payload.size() >> 8);
    p[3] = char(payload.size() & 0xff);
    return p + payload;
}

quint32 bitsOf(float f)
{
    quint32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

} // namespace

TEST(ConsoleNoticeLines, EachTypePrintsItsLine)
{
    struct Case {
        qint8 type;
        std::vector<quint32> words;
        QString line;
    };
    // The first word is the sender in each printed case, although the line shows it last. Senders,
    // UIDs, buses and statuses print as eight hex digits, players as decimals, floats with six
    // places. The types with an empty line (0, 8, 9, 13, 16 and -3) print nothing even though
    // their payload is well filled.
    const Case cases[] = {
        {1, {0x2a, 0, bitsOf(0.5f)}, "Notice: player=0, Volume=0.500000 Sender=0000002a\n"},
        {2, {0xabcdef01, 3, bitsOf(-0.25f)}, "Notice: player=3, Balance=-0.250000 Sender=abcdef01\n"},
        {3, {1, 2, 0x5}, "Notice: player=2, Bus=00000005 Sender=00000001\n"},
        {4, {1, 1, 0x106}, "Notice: player=1, Status=00000106 Sender=00000001\n"},
        {5, {9}, "Notice: Check Status Sender=00000009\n"},
        {6, {0, 0x1f}, "Notice: Update metadata UID=0000001f Sender=00000000\n"},
        {7, {0, 0x20}, "Notice: Update recorder UID=00000020 Sender=00000000\n"},
        {10, {0, 1, bitsOf(12.5f)}, "Notice: player=1, Position=12.500000 Sender=00000000\n"},
        {11, {0, 0x21}, "Notice: Delete metadata UID=00000021 Sender=00000000\n"},
        {12, {0}, "Notice: Delay Changed Sender=00000000\n"},
        {14, {2, 0x30, 4}, "Notice: Effects change UID=00000030 Bus=00000004 Sender=00000002\n"},
        {15, {2, 0x30, 1}, "Notice: Effects cue change UID=00000030 Bus=00000001 Sender=00000002\n"},
        {0, {1, 2, 3}, ""},
        {8, {1, 2, 3}, ""},
        {9, {1, 2, 3}, ""},
        {13, {1, 2, 3}, ""},
        {16, {1, 2, 3}, ""},
        {-3, {1, 2, 3}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QxConsoleController::noticeLine(packet(c.type, c.words)), c.line) << int(c.type);
}

TEST(ConsoleNoticeLines, ShortPayloadsAreNeverReadPastTheirEnd)
{
    // Declared longer than what arrived, and shorter than the fields: missing fields print as 0.
    QByteArray truncated = packet(1, {7, 3}).left(10);
    // Ten bytes leave six of payload: the whole sender and half of the player word. Hence 7 is
    // printed as the sender, while the volume, of which nothing arrived, prints as 0.
    EXPECT_EQ(QxConsoleController::noticeLine(truncated),
              "Notice: player=0, Volume=0.000000 Sender=00000007\n");
    // Two bytes are less than a header, so there is no line at all. The explicit length is needed
    // because the data starts with a zero byte, which would end a C string.
    EXPECT_EQ(QxConsoleController::noticeLine(QByteArray("\x00\x06", 2)), QString());
    QByteArray lying = packet(6, {1, 2});
    lying[3] = char(2); // says 2 payload bytes, carries 8
    // The smaller of the declared and the received length counts. The sender word 1 is there in
    // full, but two declared bytes do not cover it, so it prints as 0, and so does the UID.
    EXPECT_EQ(QxConsoleController::noticeLine(lying),
              "Notice: Update metadata UID=00000000 Sender=00000000\n");
}

// The mask has eight stars whatever the length of the value, so it does not give the length away.
// A value runs to the end of its line, blanks included: "x y z" becomes one mask. The separator,
// be it "=", " = ", a tab or a blank, is kept as it came. Keys such as db_pwd and power, which
// merely contain or start like a password key, keep their values.
TEST(ConsoleMasking, PasswordValuesAreMasked)
{
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {"db_pw=secret\ndb_user=radio\n", "db_pw=********\ndb_user=radio\n"},
        {"set iax_reg_pw hunter2\n", "set iax_reg_pw ********\n"},
        {"Password\tletmein\n", "Password\t********\n"},
        {"pw = x y z", "pw = ********"},
        {"db_pwd=visible\npower=on\n", "db_pwd=visible\npower=on\n"},
        // A carriage return inside the value does not end it; one before the newline stays.
        {"db_pw=ab\rcd\n", "db_pw=********\n"},
        {"db_pw=abc\r\nx=1\r\n", "db_pw=********\r\nx=1\r\n"},
        // The settings editor's two-blank form of "set".
        {"set  db_pw s3cret\n", "set  db_pw ********\n"},
        {"set  iax_auth_pw caller pass\n", "set  iax_auth_pw ********\n"},
        {"set  iax_reg_pw pbx\nset  iax_reg_user studio\n", "set  iax_reg_pw ********\nset  iax_reg_user studio\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QxConsoleController::maskSecrets(c.in), c.out) << c.in.toStdString();
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Preferences outlive a test, so a meter switch or window state left by an earlier one has
        // to go before the controller is built and can read it.
        qx::Preferences::remove("vuMetersOn");
        qx::Preferences::remove("ConsoleVisible");
        ASSERT_TRUE(server.listen());
        session = std::make_unique<QxSession>();
        console = std::make_unique<QxConsoleController>();
        console->session = session.get();
        // loadInterface comes before awakeFromNib, and the two preference-pane widgets are
        // assigned in between, so they are in place when the controller sets itself up.
        console->loadInterface();
        status = new QLabel;
        settingsButton = new QPushButton;
        console->PrefSessionStatus = status;
        console->PrefServerConfig = settingsButton;
        console->awakeFromNib();
        qx::Preferences::setValue("serverRemote", true);
        qx::Preferences::setValue("serverAddress", "127.0.0.1");
        // The port is known once listen has succeeded, and it differs from run to run.
        qx::Preferences::setValue("serverPort", server.port());
    }
    void TearDown() override
    {
        // The console goes first because it holds plain pointers to the session and to both
        // widgets. The server stops after its client is gone, so the shutdown does not look like a
        // lost connection to a live console.
        console.reset();
        session.reset();
        delete status;
        delete settingsButton;
        server.stop();
        qx::Preferences::remove("serverRemote");
    }
    QString consoleText() const { return console->ReceiveDataView->toPlainText(); }
    // Starts the session and returns when both sides are ready: the session is connected and the
    // console has reacted by showing its input field. Waiting for the session alone would let a
    // test type before the console has caught up. isHidden is asked instead of !isVisible because
    // a child of a window that is not on screen is never visible, and most tests leave the window
    // unshown.
    void startAndWait()
    {
        console->startSession();
        ASSERT_TRUE(
            waitFor([&] { return session->isConnected() && !console->SendDataField->isHidden(); }, 15000));
    }

    qxfake::FakeServer server;
    std::unique_ptr<QxSession> session;
    std::unique_ptr<QxConsoleController> console;
    // Null until SetUp gets past its listen check: TearDown runs even when that check fails, and
    // deleting a null pointer does nothing.
    QLabel* status = nullptr;
    QPushButton* settingsButton = nullptr;
};

TEST_F(ConsoleTest, ConnectingSubscribesToNoticesAndShowsTheStatus)
{
    qx::Preferences::setValue("vuMetersOn", true);
    // The meters are switched on before there is a connection, so the "vuon" expected below has to
    // be sent as part of connecting.
    console->setMetersState(true);
    startAndWait();
    // Commands carry the identity of the object that sent them. Matching the sender proves that
    // the console itself subscribed, and not another user of the session.
    const quint32 me = qx::identityOf(console.get());
    EXPECT_TRUE(server.waitForLine(
        [&](const qxfake::ReceivedLine& l) { return l.line == "notify" && l.sender == me; }));
    EXPECT_TRUE(server.waitForLine(
        [&](const qxfake::ReceivedLine& l) { return l.line == "vuon" && l.sender == me; }));
    EXPECT_EQ(status->text(), QStringLiteral("Connected to 127.0.0.1:%1").arg(server.port()));
    EXPECT_TRUE(settingsButton->isEnabled());
    EXPECT_EQ(console->ConsoleWindow->windowTitle(),
              QStringLiteral("Console [127.0.0.1:%1]").arg(server.port()));
    EXPECT_EQ(console->failureSheet(), nullptr);
}

TEST_F(ConsoleTest, TrafficIsShownInItsColours)
{
    startAndWait();
    console->NoticeCheck->setChecked(true);
    console->SendDataField->setText("echo-marker");
    console->SendDataAction();
    EXPECT_TRUE(console->SendDataField->text().isEmpty());
    // A notice reaches those who have subscribed, so pushing it before "notify" has been handled
    // would lose it.
    ASSERT_TRUE(server.waitForSubscribers(1));
    server.pushNotice(5, std::string("\x00\x00\x00\x2a", 4));
    qx::NotificationCenter::defaultCenter().post("databaseErr", QStringLiteral("no such table: qx_toc"));
    ASSERT_TRUE(waitFor([&] {
        return consoleText().contains("Notice: Check Status Sender=0000002a") &&
               consoleText().contains("qx_toc") && consoleText().contains("echo-marker\n");
    }));
    // The found text is selected with the cursor at its end, and charFormat describes the
    // character before the cursor, thus the last one of the match. A miss gives an invalid colour,
    // which fails the comparison instead of passing by chance.
    auto colourOf = [&](const QString& needle) {
        QTextDocument* doc = console->ReceiveDataView->document();
        QTextCursor c = doc->find(needle);
        return c.isNull() ? QColor() : c.charFormat().foreground().color();
    };
    EXPECT_EQ(colourOf("Notice: Check Status"), QxConsoleController::kNoticeColor);
    EXPECT_EQ(colourOf("no such table"), QxConsoleController::kDatabaseColor);
    EXPECT_EQ(colourOf("echo-marker"), QxConsoleController::kSentColor);
}

TEST_F(ConsoleTest, NoticesAreNotPrintedWhileTheBoxIsOff)
{
    startAndWait();
    ASSERT_TRUE(server.waitForSubscribers(1));
    server.pushNotice(12, std::string(4, '\0'));
    console->SendDataField->setText("marker");
    console->SendDataAction();
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("marker"); }));
    // An absence cannot be waited for. The marker shows that traffic flows, and the further 100
    // ms, with events running, give a late notice time to appear.
    QTest::qWait(100);
    EXPECT_FALSE(consoleText().contains("Delay Changed"));
}

TEST_F(ConsoleTest, TextStaysBoundedAndBeginsWithAWholeLine)
{
    QString line = QString(99, 'a') + u'\n';
    // Each line has 105 characters: a number padded to four, a blank, 99 letters and the newline.
    // 700 of them make 73,500, enough to force the oldest out.
    for (int i = 0; i < 700; ++i)
        console->DisplayNewData(QStringLiteral("%1 ").arg(i, 4) + line, Qt::black);
    ASSERT_TRUE(waitFor([&] { return consoleText().contains(" 699 "); }));
    QString text = consoleText();
    EXPECT_LE(text.size(), QxConsoleController::kMaxCharacters);
    // The first line left must still have its number and all 99 letters; a cut at an exact
    // character count would leave a fragment here.
    EXPECT_TRUE(QRegularExpression("^ *\\d+ a{99}$").match(text.section(u'\n', 0, 0)).hasMatch())
        << text.left(120).toStdString();

    // One endless line: emptied rather than cut mid-line.
    QxConsoleController other;
    other.loadInterface();
    other.DisplayNewData(QString(70000, 'z'), Qt::black);
    // An empty QTextDocument still counts its closing paragraph separator, so its characterCount
    // is 1 and not 0.
    ASSERT_TRUE(waitFor([&] { return other.ReceiveDataView->document()->characterCount() <= 1; }, 3000));
}

// Text of any size, in one append or many: the console never holds more than its bound.
TEST_F(ConsoleTest, LargeAppendsStayWithinTheBound)
{
    // Fifty lines of 100 characters at a time: more than one drop's worth each time.
    QString chunk;
    for (int i = 0; i < 50; ++i)
        chunk += QString(99, u'b') + u'\n';
    // Sixty chunks of 5,000 characters are 300,000 in all, several times the bound.
    for (int i = 0; i < 60; ++i)
        console->DisplayNewData(chunk, Qt::black);
    console->DisplayNewData("last\n", Qt::black);
    ASSERT_TRUE(waitFor([&] { return consoleText().endsWith("last\n"); }));
    const QTextDocument* doc = console->ReceiveDataView->document();
    // The 1 taken off is the document's closing separator, which is no console text. The lower
    // limit matters too: a trim that threw away nearly everything would respect the bound and
    // still lose recent traffic.
    EXPECT_LE(doc->characterCount() - 1, QxConsoleController::kMaxCharacters);
    EXPECT_GT(doc->characterCount() - 1, QxConsoleController::kMaxCharacters / 2);
    EXPECT_TRUE(consoleText().startsWith(QString(99, u'b') + u'\n'));
}

// A day of traffic in bounded memory: the console keeps no undo history, so the text its bound drops is
// given back instead of piling up with every append and trim.
TEST_F(ConsoleTest, ManyTimesItsBoundInLinesKeepsItsMemoryBounded)
{
    QTextDocument* doc = console->ReceiveDataView->document();
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    // Each run: eight times the bound, in lines of 100 characters, ten at a time, in the console's four
    // colours.
    constexpr int kSteps = 8 * QxConsoleController::kMaxCharacters / 1000;
    const QColor colours[] = {QxConsoleController::kSentColor, QxConsoleController::kReceivedColor,
                              QxConsoleController::kNoticeColor, QxConsoleController::kDatabaseColor};
    // The number makes each line unique, so a later search for one line cannot hit another.
    auto line = [](int i) { return QString::number(i).rightJustified(9) + u' ' + QString(90, u'.'); };
    // Counts on across the runs, so line numbers and the colour cycle never start over.
    int n = 0;
    const long long growth = qxtest::heapGrowthOverRuns(kSteps, [&] {
        for (int i = 0; i < 10; ++i, ++n)
            console->DisplayNewData(line(n) + u'\n', colours[n % 4]);
        // The lines are posted to the main thread, as from the receive thread.
        QCoreApplication::processEvents();
        // The text ends with a newline, so the last block is empty and the newest line is in the
        // block before it.
        ASSERT_EQ(doc->lastBlock().previous().text(), line(n - 1));
        ASSERT_LE(doc->characterCount() - 1, QxConsoleController::kMaxCharacters);
        ASSERT_EQ(doc->availableUndoSteps(), 0);
    });
    // A run puts 1 MB of text through the console; what it keeps stays where the first runs left it.
    const long long fed = kSteps * 1000LL * qsizetype(sizeof(QChar));
    // A run feeds about eight times the bound, so an eighth of it is roughly one full console of
    // UTF-16 text. Keeping the dropped text would grow by far more than that.
    EXPECT_LT(growth, fed / 8) << "grew " << growth << " bytes for " << fed << " bytes of lines";
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    // The colours stay with their lines.
    QTextCursor found = doc->find(line(n - 1));
    ASSERT_FALSE(found.isNull());
    EXPECT_EQ(found.charFormat().foreground().color(), colours[(n - 1) % 4]);
}

// Emptied, or given a fresh document, the console still keeps no history.
TEST_F(ConsoleTest, NoHistoryAfterTheTextIsClearedOrItsDocumentReplaced)
{
    QTextEdit* view = console->ReceiveDataView;
    view->clear();
    console->DisplayNewData("after clear\n", Qt::black);
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("after clear"); }));
    EXPECT_FALSE(view->document()->isUndoRedoEnabled());
    EXPECT_EQ(view->document()->availableUndoSteps(), 0);

    // A new QTextDocument has undo switched on by default, so the console has to switch it off
    // again for a document it did not create. The view is its parent and deletes it.
    view->setDocument(new QTextDocument(view));
    console->DisplayNewData("first\n", Qt::black);
    console->DisplayNewData("second\n", Qt::black);
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("second"); }));
    EXPECT_FALSE(view->document()->isUndoRedoEnabled());
    EXPECT_EQ(view->document()->availableUndoSteps(), 0);
}

TEST_F(ConsoleTest, ViewScrolledUpStaysWhereTheOperatorLeftIt)
{
    // A small window on screen gives the scroll bar a real range: 200 lines do not fit, so top and
    // bottom are different positions.
    console->window->resize(400, 200);
    console->window->show();
    for (int i = 0; i < 200; ++i)
        console->DisplayNewData(QStringLiteral("line %1\n").arg(i), Qt::black);
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("line 199"); }));
    QScrollBar* bar = console->ReceiveDataView->verticalScrollBar();
    // A view that stands at the bottom follows new text; the next steps show that one moved away
    // from it does not.
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(0);
    console->DisplayNewData("one more\n", Qt::black);
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("one more"); }));
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(ConsoleTest, PasswordsNeverReachTheConsole)
{
    startAndWait();
    server.scriptReply("dumpmeta 00000000", "=3\ndb_type=sqlite3\ndb_pw=topsecret");
    QString reply;
    session->SendString("dumpmeta 00000000", &reply, 0);
    EXPECT_TRUE(reply.contains("db_pw=topsecret")); // the session itself keeps the value
    // The db_type line precedes the password in the reply, and its arrival shows that the reply
    // has been displayed at all; without this wait, the check below could pass on an empty
    // console.
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("db_type=sqlite3"); }));
    EXPECT_FALSE(consoleText().contains("topsecret"));
}

namespace {

// A settings reply longer than one read of the session. The passwords are made of characters that
// appear nowhere else in it, so that any byte of one that reaches the console can be seen.
const QString kPasswordChars = QStringLiteral("#%&!~^|");
const QString kSettingsReply = QStringLiteral(
    "=7\ndb_dir=.\ndb_loc=1\ndb_mark_missing=0\ndb_name=library\ndb_prefix=qx_\ndb_pw=#%&!~^#%&\n"
    "db_server=studio-db.example.org\ndb_timeout=5000\ndb_type=pgsql\ndb_user=radio\n"
    "def_bus=00000001\ndef_record_dir=/srv/recordings\ndef_segout=0\nfile_log=/var/log/qxserver.log\n"
    "iax_auth_pw = |%&#!^~\niax_max_lines=2\niax_reg_pw\t!!~~^^##\niax_reg_user=studio\n"
    "sys_autoexit=0\nsys_passthru=0\nqxs>");
// Must match kSettingsReply except for the three password values, including their different
// separators. An edit to one string has to be made in the other.
const QString kSettingsShown = QStringLiteral(
    "=7\ndb_dir=.\ndb_loc=1\ndb_mark_missing=0\ndb_name=library\ndb_prefix=qx_\ndb_pw=********\n"
    "db_server=studio-db.example.org\ndb_timeout=5000\ndb_type=pgsql\ndb_user=radio\n"
    "def_bus=00000001\ndef_record_dir=/srv/recordings\ndef_segout=0\nfile_log=/var/log/qxserver.log\n"
    "iax_auth_pw = ********\niax_max_lines=2\niax_reg_pw\t********\niax_reg_user=studio\n"
    "sys_autoexit=0\nsys_passthru=0\nqxs>");

// True if even one password character is present, so a leak of a single byte from a split value is
// caught, where a search for the whole password would miss it.
bool showsAPasswordByte(const QString& text)
{
    for (QChar c : kPasswordChars)
        if (text.contains(c))
            return true;
    return false;
}

} // namespace

TEST_F(ConsoleTest, SettingsReplySplitAtAnyByteNeverShowsAPassword)
{
    ASSERT_GT(kSettingsReply.toUtf8().size(), 256);
    // The expected text must be free of these characters, or the check would report a leak in
    // correct output.
    ASSERT_FALSE(showsAPasswordByte(kSettingsShown));
    // As the session hands the console what one read brought: the reply in two pieces, cut at every
    // offset. The whole reply, prompt included, is shown once its pieces have arrived.
    auto receive = [&](const QString& piece) {
        qx::NotificationCenter::defaultCenter().post("sessionResponseRecd", qx::objectVariant(session.get()),
                                                     {{"Value", piece}});
    };
    // Runs from 1 to the size less 1, so neither piece is ever empty.
    for (qsizetype cut = 1; cut < kSettingsReply.size(); ++cut) {
        console->ReceiveDataView->clear();
        receive(kSettingsReply.left(cut));
        receive(kSettingsReply.mid(cut));
        // Also ends the wait on a leak, so a bad cut fails at once through the comparison below
        // instead of running into the time limit.
        ASSERT_TRUE(waitFor([&] {
            return consoleText() == kSettingsShown || showsAPasswordByte(consoleText());
        })) << "cut at "
            << cut;
        ASSERT_EQ(consoleText(), kSettingsShown) << "cut at " << cut;
    }
}

TEST_F(ConsoleTest, SettingsReplyFromTheServerSplitInsideAPasswordIsMasked)
{
    startAndWait();
    const std::string reply = kSettingsReply.toStdString();
    const size_t line = reply.find("db_pw=");
    int rounds = 0;
    // Cuts from just before "db_pw=" to just before its newline. That line has 15 characters,
    // which makes 16 rounds, covering splits in the key, at the separator and in the value.
    for (size_t cut = line; cut <= reply.find('\n', line); ++cut) {
        ++rounds;
        server.scriptChunks("dumpmeta 00000000", {reply.substr(0, cut), reply.substr(cut)}, 20);
        QString got;
        session->SendString("dumpmeta 00000000", &got, 0);
        EXPECT_TRUE(got.contains("db_pw=#%&!~^#%&")); // the session itself keeps the value
        // The console is not cleared between rounds, so the count of masked iax_reg_pw lines must
        // equal the rounds done. Waiting for it keeps one reply's text from mixing with the next.
        ASSERT_TRUE(waitFor([&] { return consoleText().count("iax_reg_pw\t********") == rounds; }))
            << "cut at " << cut;
    }
    EXPECT_FALSE(showsAPasswordByte(consoleText()));
    // The prompt has no newline after it, yet it must be shown and not held back as an unfinished
    // line.
    EXPECT_TRUE(consoleText().endsWith("sys_passthru=0\nqxs>"));
}

TEST_F(ConsoleTest, LongLinesAreShownBeforeTheirEndWithoutAPassword)
{
    // A lead as long as the longest held line makes the console show text before the newline
    // comes. Masking then has to carry over from one piece to the next: "db_p" plus "w=" is still
    // a password key, and a value already begun stays hidden up to its newline, under a single
    // mask.
    const QString lead = QString(QxConsoleController::kMaxHeldLine, u'x');
    struct Case {
        const char* what;
        QString first, second, shown;
    };
    const Case cases[] = {
        {"key cut by the read", lead + " db_p", "w=#%&!\nnext\n", lead + " db_pw=********\nnext\n"},
        {"value cut by the read", lead + " db_pw=#%&", "!~^ still secret\nnext\n",
         lead + " db_pw=********\nnext\n"},
        {"no password", lead + " and", " more\nnext\n", lead + " and more\nnext\n"},
    };
    auto receive = [&](const QString& piece) {
        qx::NotificationCenter::defaultCenter().post("sessionResponseRecd", qx::objectVariant(session.get()),
                                                     {{"Value", piece}});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console->ReceiveDataView->clear();
        receive(c.first);
        // Shown before the line has ended.
        ASSERT_TRUE(waitFor([&] { return consoleText().startsWith(lead); }));
        receive(c.second);
        ASSERT_TRUE(waitFor([&] { return consoleText().endsWith("next\n"); }));
        EXPECT_FALSE(showsAPasswordByte(consoleText()));
        EXPECT_EQ(consoleText(), c.shown);
    }
}

TEST_F(ConsoleTest, UnfinishedLineIsShownWhenTheConnectionEnds)
{
    startAndWait();
    ASSERT_TRUE(server.waitForSubscribers(1));
    const int control = server.subscribers().front();
    ASSERT_TRUE(server.pushRaw(control, "going down\nlast words db_pw=#%&!"));
    // The finished line shows that the push has arrived. Closing earlier could end the connection
    // before the unfinished text was read.
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("going down\n"); }));
    server.closeAll();
    ASSERT_TRUE(waitFor([&] { return consoleText().contains("last words db_pw=********"); }, 15000));
    EXPECT_FALSE(showsAPasswordByte(consoleText()));
}

TEST_F(ConsoleTest, FailedAttemptShowsOneSheetAndRetryReconnects)
{
    // The first attempt meets a server that accepts and never greets.
    qxtest::SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    qx::Preferences::setValue("serverPort", silent.port());
    // Makes the attempt against the silent server fail quickly. It is raised again before Retry,
    // so that the real server has ample time to greet.
    session->setGreetingTimeout(300ms);

    console->window->show();
    console->startSession();
    ASSERT_TRUE(
        waitFor([&] { return console->failureSheet() && console->failureSheet()->isVisible(); }, 15000));
    QMessageBox* sheet = console->failureSheet();
    EXPECT_EQ(sheet->text(), "Connection failure to qxserver.");
    QStringList titles;
    for (auto* b : sheet->buttons())
        titles << b->text();
    EXPECT_EQ(titles, (QStringList{"Retry", "Preferences", "Quit"}));
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_FALSE(settingsButton->isEnabled());
    EXPECT_TRUE(console->SendDataField->isHidden());

    // A second failure reuses the sheet that is up.
    console->statusCallbackOnMain();
    EXPECT_EQ(console->failureSheet(), sheet);

    // Retry takes the preferences as they are now.
    qx::Preferences::setValue("serverPort", server.port());
    session->setGreetingTimeout(10s);
    // The titles checked above fix the order of the buttons, so the first is Retry.
    QTest::mouseClick(sheet->buttons().first(), Qt::LeftButton);
    ASSERT_TRUE(
        waitFor([&] { return session->isConnected() && !console->SendDataField->isHidden(); }, 15000));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(server.waitForLine("notify"));
}

TEST_F(ConsoleTest, LostConnectionRaisesTheSheetAndQuitAsksToQuit)
{
    startAndWait();
    bool quit = false;
    QObject::connect(console.get(), &QxConsoleController::quitRequested, [&] { quit = true; });
    // Both connections must be up before closeAll, or one still being made could outlive it.
    ASSERT_TRUE(server.waitForConnections(2));
    server.closeAll();
    ASSERT_TRUE(
        waitFor([&] { return console->failureSheet() && console->failureSheet()->isVisible(); }, 15000));
    EXPECT_EQ(status->text(), "Disconnected");
    QTest::mouseClick(console->failureSheet()->buttons().last(), Qt::LeftButton);
    // Checked without a wait: the click is handled within mouseClick, and the signal calls the
    // lambda directly. The controller asks to quit, and the test program runs on.
    EXPECT_TRUE(quit);
}

TEST_F(ConsoleTest, HiddenConsoleClosesAgainOnceConnected)
{
    console->window->hide();
    startAndWait();
    EXPECT_TRUE(waitFor([&] { return !console->window->isVisible(); }));
}

TEST_F(ConsoleTest, MeterSwitchIsStoredAndAnnounced)
{
    std::vector<int> states;
    int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "vuStateChange", {},
        [&](const qx::Notification& n) { states.push_back(n.value().toInt()); });
    console->setMetersState(true);
    ASSERT_TRUE(waitFor([&] { return !states.empty(); }));
    EXPECT_TRUE(qx::Preferences::boolValue("vuMetersOn"));
    startAndWait();
    // Forgets the commands sent while connecting, so the "vuoff" found below comes from the switch
    // made after this point.
    server.clearReceived();
    console->setMetersState(false);
    ASSERT_TRUE(waitFor([&] { return states.back() == 0; }));
    EXPECT_TRUE(server.waitForLine("vuoff"));
    // The default of true makes this strict: a missing entry would read as true, so false has to
    // be really stored.
    EXPECT_FALSE(qx::Preferences::boolValue("vuMetersOn", true));
    EXPECT_EQ(states.back(), 0);
    // The observer has no owner object and its lambda refers to the local vector, so it must be
    // removed before that vector goes out of scope.
    qx::NotificationCenter::defaultCenter().removeObserver(token);
}
