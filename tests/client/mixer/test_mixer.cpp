// The mixer window against the fake qxserver: strips made and removed with the mirror's player and
// recorder lists, slots, selection, recorder stacking with stand-in strips, the split, the bus meter,
// the Monitor and Phones outputs, loading by drop (lists out of step refused), and the Edit actions:
// copy without server settings, cut and delete only where the strip's unload button allows, get info off
// the main thread and said in the console when no library manager is found.
#include "client/core/CommandArgs.h"
#include "client/core/QxPasteboard.h"
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "client/widgets/StripInterfaces.h"
#include "client/widgets/VUView.h"
#include "platform/IdentityRegistry.h"
#include "tests/client/mixer/MixerTestFixture.h"
#include "tests/fixtures/library/FixtureLibrary.h"
#include "tests/support/FakeManager.h"
#include "tests/support/LibraryHold.h"
#include "tests/support/NoLibraryManager.h"
#include "tests/support/NotificationRecorder.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTimer>

using namespace qxmixertest;

namespace {

// A recorder strip as the recorders would register it, with a height a test chooses per UID.
QMap<quint32, float>& heights()
{
    static QMap<quint32, float> h;
    return h;
}
class StandInRecorder : public QObject, public RecorderStrip {
public:
    explicit StandInRecorder(QWidget* v) : view(v) {}
    void setImage(ServerImage*) override {}
    void setSession(QxSession*) override {}
    void sync() override { ++syncs; }
    void preClose() override {}
    void setUID(quint32 u) override { uid = u; }
    float setPosition(float y) override
    {
        const float h = heights().value(uid, 64);
        view->setGeometry(0, int(y), 240, int(h));
        return y + h;
    }
    QWidget* view;
    quint32 uid = 0;
    int syncs = 0;
};

class MixerTest : public MirrorFixture {
protected:
    void SetUp() override
    {
        MirrorFixture::SetUp();
        PlayerController::registerInterface();
        customViewFromNib::registerInterface("Recorder", [] {
            auto* v = new QWidget;
            return QList<QObject*>{new StandInRecorder(v), v};
        });
        heights().clear();
    }
    void beforeStop() override { mixer.reset(); }
    void TearDown() override
    {
        MirrorFixture::TearDown();
        customViewFromNib::unregisterInterface("Recorder");
    }

    void startMixer(qxfake::FakeState s = qxfake::FakeState::demo())
    {
        start(std::move(s));
        mixer = std::make_unique<MixerController>();
        mixer->session = session.get();
        mixer->image = image.get();
        mixer->awakeFromNib();
        refresh();
    }
    // Polls the mirror and lets the window's queued updates run.
    void refresh()
    {
        image->checkRecorders();
        poll();
        settle();
        server->clearReceived();
    }
    std::vector<int> stripXs()
    {
        std::vector<int> xs;
        for (quint32 n : mixer->playerNumbers())
            xs.push_back(mixer->playerStrip(n)->theView->x());
        return xs;
    }

    // The demo server with its settings naming the fixture library in SQLite, in a folder of the test's
    // own, and the mixer on it with player `selected` selected.
    void startOnLibrary(quint32 selectedPlayer)
    {
        ASSERT_TRUE(databaseInitialize());
        library = qxfixture::sqliteSettings(dir.path(), "library.db", "qx_");
        // A held library is waited for, not given up on, while the test holds it.
        library["db_timeout"] = "120000";
        QString error;
        ASSERT_TRUE(qxfixture::createLibrary(library, &error)) << error.toStdString();
        qxfake::FakeState s = qxfake::FakeState::demo();
        for (auto it = library.cbegin(); it != library.cend(); ++it)
            s.setSetting(it.key().toStdString(), it.value().toString().toStdString());
        s.setSetting("db_pw", "secret-of-the-library");
        s.setSetting("iax_control", "7734");
        startMixer(std::move(s));
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                const auto settings = image->getServerSettings();
                return settings && settings->value("db_dir") == dir.path();
            },
            kWait));
        mixer->playerStrip(selectedPlayer)->singleClickAction(nullptr);
        ASSERT_EQ(mixer->selectedPlayer(), qint32(selectedPlayer));
    }

    // What the console shows of refusals.
    std::vector<QString> consoleLines;
    void watchConsole()
    {
        qx::NotificationCenter::defaultCenter().addObserver(
            &consoleObserver, "sessionResponseRecd", qx::objectVariant(session.get()),
            [this](const qx::Notification& n) {
                // The session's replies come this way too.
                if (n.value().toString().contains("refused"))
                    consoleLines.push_back(n.value().toString());
            });
    }

    // The lines the fake received up to now: a control-line exchange goes last, so that whatever was
    // sent before it (an "unload" included) has arrived.
    std::vector<std::string> linesAfterFence()
    {
        QString reply;
        session->SendString("getdly", &reply, 0);
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (!isPollOrSender(l))
                out.push_back(l);
        server->clearReceived();
        return out;
    }
    // Starts or stops a player through the server, as another window would, and waits until the mirror
    // has the new status and the strips have taken its notice; no tick runs meanwhile.
    void playOrStop(quint32 player, bool play)
    {
        session->SendString(QStringLiteral("%1 %2").arg(play ? "play" : "stop").arg(player), 0);
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                std::lock_guard g(image->getLock());
                const qxItemPtr item = image->itemByPlayer(player);
                return item && bool(item->getStatus() & 0x4) == play;
            },
            kWait));
        settle();
        server->clearReceived();
    }

    QTemporaryDir dir;
    QVariantMap library;
    QObject consoleObserver;
    std::unique_ptr<MixerController> mixer;
};

bool anyFormatHolds(const QMimeData* mime, const QByteArray& text)
{
    for (const QString& f : mime->formats())
        if (mime->data(f).contains(text))
            return true;
    return false;
}

} // namespace

TEST_F(MixerTest, AStripPerListedPlayerInItsSlot)
{
    startMixer();
    // The demo lists players 0 to 4 (3 empty, 4 a telephone caller): a strip each, at x = 64 n, inside
    // the container.
    EXPECT_EQ(mixer->playerNumbers(), (QList<quint32>{0, 1, 2, 4}));
    EXPECT_EQ(stripXs(), (std::vector<int>{0, 64, 128, 256}));
    for (quint32 n : mixer->playerNumbers())
        EXPECT_EQ(mixer->playerStrip(n)->theView->parentWidget(), mixer->baseView);
    EXPECT_EQ(mixer->playerStrip(1)->numField->text(), "2");

    // A new player appears; one that empties goes, its strip removed from the container.
    changePlayers([](qxfake::FakeState& s) {
        s.players[5] = s.addItem({{"Name", "Jingle"}, {"Type", "file"}}, qxfake::kReady);
        s.players[1] = 0;
    });
    settle();
    EXPECT_EQ(mixer->playerNumbers(), (QList<quint32>{0, 2, 4, 5}));
    EXPECT_EQ(stripXs(), (std::vector<int>{0, 128, 256, 320}));
}

TEST_F(MixerTest, SlotsFollowTheServerSetting)
{
    startMixer();
    struct Case {
        const char* value;
        int width;
    };
    for (const Case& c : {Case{"0", 512}, Case{"12", 768}, Case{"3", 192}}) {
        server->withState([&](qxfake::FakeState& s) { s.setSetting("client_players_visible", c.value); });
        image->checkMetaData(0);
        settle();
        EXPECT_EQ(mixer->baseView->width(), c.width) << c.value;
    }
}

TEST_F(MixerTest, ASelectedPlayerThatVanishesIsDeselectedBeforeItsStripGoes)
{
    startMixer();
    mixer->playerStrip(2)->singleClickAction(nullptr);
    EXPECT_EQ(mixer->selectedPlayer(), 2);
    EXPECT_TRUE(mixer->properties->text().startsWith("[NAME] "));
    bool stripStillThere = false;
    QObject observer;
    qx::NotificationCenter::defaultCenter().addObserver(
        &observer, "pSelChanged", {}, [&](const qx::Notification& n) {
            if (n.userInfo.value("Player").toInt() == -1) {
                stripStillThere = mixer->playerStrip(2) != nullptr;
                EXPECT_EQ(n.object.toUInt(), qx::identityOf(mixer.get()));
            }
        });
    changePlayers([](qxfake::FakeState& s) { s.players[2] = 0; });
    settle();
    EXPECT_TRUE(stripStillThere);
    EXPECT_EQ(mixer->playerStrip(2), nullptr);
    EXPECT_EQ(mixer->selectedPlayer(), -1);
    EXPECT_EQ(mixer->properties->text(), "");
}

TEST_F(MixerTest, ThePropertiesLineDescribesTheSelectedItem)
{
    qxfake::FakeState s = qxfake::FakeState::demo();
    s.item(s.players[0])->meta = {{"Name", "Solo"}};
    s.item(s.players[1])->meta = {{"Name", "Full"}, {"OutCue", "fade"}, {"Artist", "A"}, {"Album", "B"}};
    startMixer(std::move(s));
    auto& nc = qx::NotificationCenter::defaultCenter();
    nc.post("pSelChanged", 1u, {{"Player", 0}});
    EXPECT_EQ(mixer->properties->text(), "[NAME] Solo");
    nc.post("pSelChanged", 1u, {{"Player", 1}});
    EXPECT_EQ(mixer->properties->text(), "[NAME] Full [OUTCUE] fade [ARTIST] A [ALBUM] B");
    nc.post("pSelChanged", 1u, {{"Player", 7}}); // no item: the text stays
    EXPECT_EQ(mixer->properties->text(), "[NAME] Full [OUTCUE] fade [ARTIST] A [ALBUM] B");
    nc.post("pSelChanged", 1u); // no userInfo: nothing
    EXPECT_EQ(mixer->selectedPlayer(), 7);
    mixer->singleClickAction(nullptr);
    EXPECT_EQ(mixer->selectedPlayer(), -1);
    EXPECT_EQ(mixer->properties->text(), "");
}

TEST_F(MixerTest, RecorderStripsStackFromTheTop)
{
    qxfake::FakeState s = qxfake::FakeState::demo();
    const uint32_t r2 = s.addItem({{"Name", "Second"}, {"Type", "file"}});
    const uint32_t r3 = s.addItem({{"Name", "Third"}, {"Type", "file"}});
    s.recorders.push_back(r2);
    s.recorders.push_back(r3);
    heights()[r2] = 340;
    startMixer(std::move(s));
    const QList<quint32> uids = mixer->recorderUIDs();
    ASSERT_EQ(uids.size(), 3);
    std::vector<int> ys;
    for (quint32 uid : image->getRecListCopy())
        ys.push_back(mixer->recorderView(uid)->y());
    EXPECT_EQ(ys, (std::vector<int>{0, 64, 404}));
    EXPECT_EQ(mixer->recView->size(), QSize(240, 468));

    // The middle one goes: the third moves up.
    server->withState([&](qxfake::FakeState& st) { st.removeItem(r2); });
    image->checkMetaList();
    refresh();
    EXPECT_EQ(mixer->recorderView(r2), nullptr);
    EXPECT_EQ(mixer->recorderView(r3)->y(), 64);
    EXPECT_EQ(mixer->recView->size(), QSize(240, 128));
}

// The frames that scripts/run gives the demo's windows show each player strip of the demo server whole in
// the mixer, Play and Stop included, under the menu bar the application puts on every window: the player
// area scrolls neither way.
TEST_F(MixerTest, TheDemoLayoutShowsEveryPlayerStripWhole)
{
    const QString source = QString::fromUtf8(qgetenv("QX_SOURCE_DIR"));
    QSettings layout((source.isEmpty() ? QStringLiteral(QX_SOURCE_DIR_DEFAULT) : source) +
                         QStringLiteral("/tests/fixtures/demo/windows.conf"),
                     QSettings::IniFormat);
    const QSize frame(layout.value("MixerViewWidth").toInt(), layout.value("MixerViewHeight").toInt());
    ASSERT_FALSE(frame.isEmpty());
    startMixer();
    auto* bar = new QMenuBar(mixer->window);
    for (const char* menu : {"&File", "&Edit", "&Window", "&Help"})
        bar->addMenu(QString::fromLatin1(menu));
    mixer->window->layout()->setMenuBar(bar);
    mixer->window->resize(frame);
    mixer->window->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(mixer->window->size(), frame) << "the frame is no smaller than the window can be";

    auto* area = qobject_cast<QScrollArea*>(mixer->baseView->parentWidget()->parentWidget());
    ASSERT_TRUE(area);
    const QRect shown = area->viewport()->rect();
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0)
        << "the players' area is " << shown.height() << " high";
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0)
        << "the players' area is " << shown.width() << " wide";
    int strips = 0;
    for (const quint32 n : mixer->playerNumbers()) {
        PlayerController* strip = mixer->playerStrip(n);
        if (strip->theView->x() >= mixer->baseView->width())
            continue; // beyond the slots the server's settings show
        ++strips;
        for (QWidget* w : {static_cast<QWidget*>(strip->theView), static_cast<QWidget*>(strip->start),
                           static_cast<QWidget*>(strip->stop)}) {
            SCOPED_TRACE("player " + std::to_string(n) + " " + w->objectName().toStdString());
            const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(shown.contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height()
                                           << " in " << shown.width() << "x" << shown.height();
        }
    }
    EXPECT_GE(strips, 4) << "the demo's players";
    EXPECT_EQ(mixer->baseView->width(), 5 * MixerBaseView::kSlotWidth) << "the demo's five slots";
}

TEST_F(MixerTest, TheRecorderPaneIsAtMost257Wide)
{
    startMixer();
    mixer->window->resize(1000, 500);
    mixer->window->show();
    QCoreApplication::processEvents();
    // Never narrower than a strip and the pane's scroll bar beside it.
    QWidget* pane = mixer->mainSplit->widget(1);
    const int least = pane->minimumWidth();
    EXPECT_EQ(least, RecorderBaseView::kWidth + 2 * qobject_cast<QScrollArea*>(pane)->frameWidth() +
                         qobject_cast<QScrollArea*>(pane)->verticalScrollBar()->sizeHint().width());
    ASSERT_LE(least, 257) << "this style's scroll bar fits within 257";
    for (float w : {300.0f, 257.0f, 120.0f}) {
        mixer->resizeSubviewWithWidth(w);
        EXPECT_EQ(mixer->mainSplit->sizes().at(1), std::clamp(int(w), least, 257)) << w;
    }
    // Dragging the divider cannot widen it past 257, and a resized window keeps its width.
    const int W = mixer->mainSplit->width(), d = mixer->mainSplit->handleWidth();
    EXPECT_EQ(mixer->constrainSplitPosition(100, 0), W - 257 - d);
    EXPECT_EQ(mixer->constrainSplitPosition(W - 100, 0), W - 100);
    EXPECT_EQ(mixer->constrainSplitPosition(100, 1), 100);
    emit mixer->mainSplit->splitterMoved(100, 1);
    EXPECT_LE(mixer->mainSplit->sizes().at(1), 257);
    const int before = mixer->mainSplit->sizes().at(1);
    mixer->window->resize(1300, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(mixer->mainSplit->sizes().at(1), before);
}

TEST_F(MixerTest, TheBusMeterTakesTheMixersRecordOnly)
{
    startMixer();
    auto& nc = qx::NotificationCenter::defaultCenter();
    nc.post("vuInstanceData", {}, {{"UID", 5u}, {"Count", 8}, {"Data", QByteArray(16, '\xff')}});
    EXPECT_EQ(mixer->vuMeters->peak(0), 0.0f);
    nc.post("vuInstanceData", {}, {{"UID", 0u}, {"Count", 8}, {"Data", QByteArray(15, '\xff')}});
    EXPECT_EQ(mixer->vuMeters->peak(6), 1.0f);
    EXPECT_EQ(mixer->vuMeters->peak(7), 0.0f); // its average byte is missing: the channel is not read
    // The fake's level notices carry that record.
    session->SendString("vuon\n", nullptr, 0);
    server->withState([](qxfake::FakeState&) {});
    int records = 0;
    const std::string payload =
        server->withState([&](qxfake::FakeState& st) { return st.vuPayload(1, records); });
    mixer->vuMeters->updateChannel(3, 0, 0);
    server->pushNotice(8, payload);
    EXPECT_TRUE(qxtest::waitFor([&] { return mixer->vuMeters->peak(3) > 0.0f; }, kWait));
    // The meters switch follows the console's notice.
    nc.post("vuStateChange", {}, {{"Value", 1}});
    EXPECT_TRUE(mixer->vuOnCheck->isChecked());
    nc.post("vuStateChange", {}, {{"Value", 0}});
    EXPECT_FALSE(mixer->vuOnCheck->isChecked());
}

TEST_F(MixerTest, TheOutputControlsFollowTheGroups)
{
    using Row = qxfake::Row;
    struct Case {
        const char* what;
        std::vector<Row> outputs;
        bool monShown;
        int monIndex;
        int monFader;
        bool phonesShown;
    };
    const Case cases[] = {
        {"the demo groups",
         {{"Monitor", "out-mon", "2", "0", "0.125", "0", "2", "3"},
          {"Phones", "out-ph", "3", "0", "1", "0", "0", "1"}},
         true,
         1,
         500,
         true},
        {"offline", {{"Monitor", "out-mon", "2", "offline", "1", "0", "0", "1"}}, false, -1, -1, false},
        {"only negative channels",
         {{"Monitor", "out-mon", "2", "0", "1", "0", "-1", "-1"}},
         false,
         -1,
         -1,
         false},
        {"first channel 7", {{"Monitor", "out-mon", "2", "0", "1", "0", "-1", "7"}}, true, 3, 1000, false},
        {"channel 8", {{"Monitor", "out-mon", "2", "0", "0", "0", "8", "9"}}, true, -1, 0, false},
    };
    startMixer();
    for (const Case& c : cases) {
        server->withState([&](qxfake::FakeState& s) { s.outputs = c.outputs; });
        mixer->outputListRefresh();
        EXPECT_EQ(!mixer->monVolume->isHidden(), c.monShown) << c.what;
        EXPECT_EQ(!mixer->monBusList->isHidden(), c.monShown) << c.what;
        EXPECT_EQ(!mixer->monLable->isHidden(), c.monShown) << c.what;
        EXPECT_EQ(!mixer->phonesVolume->isHidden(), c.phonesShown) << c.what;
        if (c.monShown) {
            EXPECT_EQ(mixer->monBusList->currentIndex(), c.monIndex) << c.what;
            EXPECT_EQ(mixer->monVolume->value(), c.monFader) << c.what;
        }
    }
    // No outputs at all: the four controls hide, the captions stay.
    server->withState([&](qxfake::FakeState& s) { s.outputs.clear(); });
    mixer->monLable->show();
    mixer->outputListRefresh();
    EXPECT_TRUE(mixer->monVolume->isHidden() && mixer->monBusList->isHidden() &&
                mixer->phonesVolume->isHidden() && mixer->phonesBusList->isHidden());
    EXPECT_FALSE(mixer->monLable->isHidden());
}

TEST_F(MixerTest, TheOutputControlsSendTheirCommands)
{
    startMixer();
    server->withState([](qxfake::FakeState& s) {
        s.outputs = {{"Monitor", "out-mon", "2", "0", "0.125", "0", "0", "1"},
                     {"Phones", "out-ph", "3", "0", "1", "0", "-1", "1"}};
    });
    mixer->outputListRefresh();
    const quint32 me = qx::identityOf(mixer.get());
    auto lastLine = [&](const std::string& prefix) {
        QString reply;
        session->SendString("stat", &reply, 0);
        for (const auto& l : server->received())
            if (l.line.rfind(prefix, 0) == 0) {
                EXPECT_EQ(l.sender, me);
                return l.line;
            }
        return std::string();
    };
    mixer->monVolume->setValue(0);
    EXPECT_EQ(lastLine("outvol"), "outvol Monitor 0");
    server->clearReceived();
    mixer->monVolume->setValue(500);
    EXPECT_EQ(lastLine("outvol"), "outvol Monitor 0.125");
    server->clearReceived();
    mixer->phonesVolume->setValue(1500);
    EXPECT_EQ(lastLine("outvol"), "outvol Phones 3.375");
    server->clearReceived();

    mixer->monBusList->setCurrentIndex(2);
    mixer->outputControlAction(mixer->monBusList);
    EXPECT_EQ(lastLine("setout"), "setout Monitor  0 0 2 4 5 out-mon");
    server->clearReceived();
    mixer->phonesBusList->setCurrentIndex(3);
    mixer->outputControlAction(mixer->phonesBusList);
    EXPECT_EQ(lastLine("setout"), "setout Phones  0 0 2 -1 7 out-ph");
    // The fake took the routing: the window reads it back.
    mixer->outputListRefresh();
    EXPECT_EQ(mixer->monBusList->currentIndex(), 2);
    EXPECT_EQ(mixer->phonesBusList->currentIndex(), 3);
    EXPECT_EQ(mixer->monVolume->value(), 500);
}

TEST_F(MixerTest, ADropLoadsThePlayerOfItsSlot)
{
    startMixer();
    watchConsole();
    struct Case {
        std::optional<QStringList> files;
        std::optional<QList<QVariantMap>> data;
        std::optional<QStringList> uids;
        const char* load; // the command the drop sends, or none
        bool consoleLine; // a refusal the operator reads
    };
    const QVariantMap stream{{"Name", "Stream"}, {"URL", "http://radio.example/live"}};
    const QVariantMap file{{"Name", "Drop"}, {"URL", "file:///media/drop.mp3"}};
    const Case cases[] = {
        {QStringList{"/media/drop.mp3"}, {}, {}, "load 5 file:///media/drop.mp3", false},
        {QStringList{""}, QList<QVariantMap>{stream}, QStringList{"0"}, "load 5 http://radio.example/live",
         false},
        // Lists out of step no longer say which row is which: refused, with a console line.
        {QStringList{"/media/drop.mp3"}, QList<QVariantMap>{stream, file}, {}, nullptr, true},
        {{}, QList<QVariantMap>{stream}, QStringList{"0", "0"}, nullptr, true},
        {QStringList{"/a.mp3", "/b.mp3"}, {}, {}, nullptr, false},
    };
    for (const Case& c : cases) {
        server->clearReceived();
        consoleLines.clear();
        QMimeData mime;
        qx::PasteboardRows rows;
        rows.filenames = c.files;
        rows.data = c.data;
        rows.uids = c.uids;
        qx::writePasteboard(&mime, rows);
        // The lists exactly as given, also where they differ in length (the writer would match them).
        if (rows.filenames)
            mime.setData(qx::kFilenamesMimeType,
                         QJsonDocument(QJsonArray::fromStringList(*rows.filenames)).toJson());
        QDragEnterEvent enter(QPoint(64 * 5 + 3, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(mixer->baseView, &enter);
        QDropEvent drop(QPointF(64 * 5 + 3, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(mixer->baseView, &drop);
        EXPECT_EQ(drop.isAccepted(), c.load != nullptr) << (c.load ? c.load : "refused");
        if (c.load) {
            ASSERT_TRUE(received(c.load));
        }
        settle();
        for (const auto& l : server->received()) {
            if (l.line.rfind("load", 0) == 0) {
                EXPECT_TRUE(c.load) << l.line;
                EXPECT_EQ(l.sender, qx::identityOf(mixer.get()));
            }
        }
        EXPECT_EQ(!consoleLines.empty(), c.consoleLine);
    }
    EXPECT_FALSE(mixer->loadPlayer(1, "file:///a\nunload 1"));
}

// Copy puts the selected player's item on the clipboard at once (its UID and metadata), then its file
// from the library, one entry per row; never the server settings, which any program could read there.
TEST_F(MixerTest, CopyPutsThePlayersItemAtOnceAndNoServerSettings)
{
    startOnLibrary(1); // library item 3, "Early Tram"
    QApplication::clipboard()->clear();
    ASSERT_TRUE(mixer->validateUserInterfaceItem("copy"));
    mixer->performAction("copy");
    quint32 uid = 0;
    {
        std::lock_guard g(image->getLock());
        ASSERT_TRUE(image->uidForItem(image->itemByPlayer(1), &uid));
    }
    {
        const qx::PasteboardRows now = qx::readPasteboard(QApplication::clipboard()->mimeData());
        ASSERT_TRUE(now.data && now.uids);
        ASSERT_EQ(now.data->size(), 1);
        EXPECT_EQ(now.data->first().value("Name").toString(), "Early Tram");
        EXPECT_EQ(*now.uids, QStringList{qx::uid8(uid)});
    }
    ASSERT_TRUE(mixer->waitForWorkers(kWait));
    ASSERT_TRUE(qxtest::waitFor(
        [] {
            const qx::PasteboardRows r = qx::readPasteboard(QApplication::clipboard()->mimeData());
            return r.filenames && r.filenames->value(0).startsWith(u'/');
        },
        kWait));
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    const qx::PasteboardRows rows = qx::readPasteboard(mime);
    ASSERT_TRUE(rows.filenames && rows.data && rows.uids);
    EXPECT_EQ(*rows.filenames, QStringList{"/srv/media/Music/Mueller/Early Tram.mp3"});
    EXPECT_EQ(rows.data->size(), 1);
    EXPECT_FALSE(rows.settings);
    EXPECT_FALSE(mime->hasFormat(qx::kSettingsMimeType));
    for (const char* secret : {"secret-of-the-library", "7734", "db_dir", "db_type"})
        EXPECT_FALSE(anyFormatHolds(mime, secret)) << secret;
}

// Get Info asks the library and the manager on a worker: with the library held by another program the
// window goes on, and once the library answers the manager is asked for the selected item.
TEST_F(MixerTest, GetInfoWaitsForAHeldLibraryOffTheMainThread)
{
    startOnLibrary(1);
    qxtest::FakeManager manager;
    ASSERT_TRUE(manager.listening());
    const QByteArray& request = manager.request();
    mixer->managerOptions.socketPath = manager.path();
    mixer->managerOptions.program = "/nonexistent/QxManager";
    ASSERT_TRUE(mixer->validateUserInterfaceItem("getInfo"));

    // Another program holds the library's write lock.
    qxtest::LibraryHold hold(library);
    ASSERT_TRUE(hold.held());
    mixer->performAction("getInfo");
    // The main thread keeps turning while the library is held, and nothing has reached the manager.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    ASSERT_TRUE(qxtest::waitFor([&] { return ticks >= 10; }, kWait));
    EXPECT_TRUE(request.isEmpty());
    hold.release();

    ASSERT_TRUE(qxtest::waitFor([&] { return request.endsWith('\n'); }, kWait));
    ASSERT_TRUE(mixer->waitForWorkers(kWait));
    const QJsonObject payload = QJsonDocument::fromJson(request).object().value("openItem").toObject();
    EXPECT_EQ(payload.value("IDs").toVariant().toStringList(), QStringList{"3"});
    EXPECT_EQ(payload.value("Fingerprint").toString(), "2718281828");
    EXPECT_EQ(payload.value("Settings").toObject().value("db_dir").toString(), dir.path());
}

TEST_F(MixerTest, MenuActionsNeedASelection)
{
    startMixer();
    EXPECT_TRUE(mixer->validateUserInterfaceItem("newRecorder"));
    for (const char* a : {"copy", "cut", "delete", "clear", "getInfo", "paste"})
        EXPECT_FALSE(mixer->validateUserInterfaceItem(a)) << a;
    mixer->playerStrip(1)->singleClickAction(nullptr);
    for (const char* a : {"copy", "cut", "delete", "clear"})
        EXPECT_TRUE(mixer->validateUserInterfaceItem(a)) << a;
    EXPECT_FALSE(mixer->validateUserInterfaceItem("paste"));
    mixer->performAction("delete");
    EXPECT_TRUE(received("unload 1"));
    mixer->performAction("newRecorder");
    EXPECT_TRUE(received("newrec"));
    mixer->performAction("clear");
    EXPECT_EQ(mixer->selectedPlayer(), -1);
}

// Cut and Delete unload the selected player: they keep the rule of its unload button, which is off while
// the player plays, so the item on the air is never taken off by the Edit menu. Copy stays available.
// The rule holds from the status notice on, without waiting for the strips' next tick.
TEST_F(MixerTest, CutAndDeleteKeepTheUnloadButtonsRule)
{
    startMixer(); // player 0 plays, players 1 and 2 stand ready
    struct Case {
        const char* what;
        quint32 player;
        bool play;   // start (true) or stop (false) the player through the server first; none for 0 and 2
        bool change; // whether to start or stop it at all
        const char* action;
        bool unloads;
    };
    const Case cases[] = {
        {"delete on the playing player", 0, false, false, "delete", false},
        {"cut on the playing player", 0, false, false, "cut", false},
        {"delete on a player that has just started", 1, true, true, "delete", false},
        {"cut on a player that has just started", 1, true, true, "cut", false},
        {"delete on a player that has just stopped", 1, false, true, "delete", true},
        {"cut on a ready player", 2, false, false, "cut", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.change) {
            ASSERT_NO_FATAL_FAILURE(playOrStop(c.player, c.play));
        }
        mixer->playerStrip(c.player)->singleClickAction(nullptr);
        ASSERT_EQ(mixer->selectedPlayer(), qint32(c.player));
        PlayerController* strip = mixer->playerStrip(c.player);
        EXPECT_EQ(strip->unload->isEnabled(), c.unloads);
        EXPECT_EQ(mixer->validateUserInterfaceItem("delete"), c.unloads);
        EXPECT_EQ(mixer->validateUserInterfaceItem("cut"), c.unloads);
        EXPECT_TRUE(mixer->validateUserInterfaceItem("copy"));
        EXPECT_TRUE(mixer->validateUserInterfaceItem("clear"));

        // Copy works on every player, the playing one included, and sends nothing.
        QApplication::clipboard()->clear();
        mixer->performAction("copy");
        const qx::PasteboardRows rows = qx::readPasteboard(QApplication::clipboard()->mimeData());
        ASSERT_TRUE(rows.data);
        EXPECT_EQ(rows.data->size(), 1);
        ASSERT_TRUE(mixer->waitForWorkers(kWait));
        EXPECT_TRUE(linesAfterFence().empty());

        QApplication::clipboard()->clear();
        mixer->performAction(c.action);
        const std::string unload = "unload " + std::to_string(c.player);
        const std::vector<std::string> sent = linesAfterFence();
        if (c.unloads)
            EXPECT_EQ(sent, std::vector<std::string>{unload});
        else
            EXPECT_TRUE(sent.empty()) << sent.front();
        // Cut copies only when it unloads; a refused Cut leaves the clipboard alone.
        const bool copied = qx::readPasteboard(QApplication::clipboard()->mimeData()).data.has_value();
        EXPECT_EQ(copied, c.unloads && QString(c.action) == "cut");
        ASSERT_TRUE(mixer->waitForWorkers(kWait));
        if (c.unloads)
            refresh();
    }
}

// Get Info with no library manager to be found (none listens, none beside the program, none on the PATH):
// the console says that nothing was opened, and why.
TEST_F(MixerTest, GetInfoWithoutALibraryManagerSaysSo)
{
    startOnLibrary(1);
    ASSERT_TRUE(mixer->validateUserInterfaceItem("getInfo"));
    qxtest::NoLibraryManager none(mixer->managerOptions, dir.filePath("QxManagerConnection"));
    qxtest::NotificationRecorder console("sessionResponseRecd", qx::objectVariant(session.get()));
    mixer->performAction("getInfo");
    ASSERT_TRUE(mixer->waitForWorkers(kWait));
    EXPECT_EQ(console.text(), qxtest::kNoLibraryManagerLine);
}
