// The strip holders and containers: strips made by interface name from the registry and freed with
// their holder, the player container's slots, drag tracking and the drop table, and the recorder
// container's resizing.
#include "client/core/QxPasteboard.h"
#include "client/widgets/StripContainers.h"
#include "client/widgets/StripInterfaces.h"
#include "client/widgets/customViewFromNib.h"
#include "tests/support/TestSupport.h"

#include <QDragEnterEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QPointer>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// A stand-in recorder strip, as another feature would register it.
class StandInRecorder : public QObject, public RecorderStrip {
public:
    void setImage(ServerImage*) override {}
    void setSession(QxSession*) override {}
    void sync() override {}
    void preClose() override {}
    void setUID(quint32 u) override { uid = u; }
    // Answers with the position below the strip, assuming a height of 50 like the view made with
    // it in the first test: y 10 gives 60.
    float setPosition(float y) override { return y + 50; }
    quint32 uid = 0;
};

// Plays the owner of the view: it writes clicks to a log in order of arrival and keeps each load
// request, so the tests can tell "never asked" from "asked and refused".
class Delegate : public MixerBaseDelegate {
public:
    void singleClickAction(QWidget*) override { log += 'S'; }
    void doubleClickAction(QWidget*) override { log += 'D'; }
    bool loadPlayer(int player, const QString& url) override
    {
        // Recorded before answering, so a refused load still counts as one request.
        loads.push_back({player, url});
        return answer;
    }
    std::string log;
    std::vector<std::pair<int, QString>> loads;
    bool answer = true;
};

// Builds drag data from the lists that are given; an absent list differs from an empty one, which
// is still written. The caller owns the result, and dropAt takes that ownership over.
QMimeData* rows(std::optional<QStringList> files, std::optional<QList<QVariantMap>> data,
                std::optional<QStringList> uids = {})
{
    auto* m = new QMimeData;
    qx::PasteboardRows r;
    r.filenames = std::move(files);
    r.data = std::move(data);
    r.uids = std::move(uids);
    // This must come before the raw file names are set below, because setData replaces an entry of
    // the same type and the unmatched list has to be the one that stays.
    qx::writePasteboard(m, r);
    // The lists exactly as given, also where they differ in length (the writer would match them).
    if (r.filenames)
        m->setData(qx::kFilenamesMimeType, QJsonDocument(QJsonArray::fromStringList(*r.filenames)).toJson());
    return m;
}

// A view exactly eight slots wide (8 * 64 = 512) with a recording owner, made afresh wherever a
// test needs a clean state.
struct Base {
    Base()
    {
        view.resize(64 * 8, 300);
        view.setDelegate(&delegate);
    }
    // A drag entering at x and dropping there; gives whether the drop was taken.
    bool dropAt(qreal x, QMimeData* mime, Qt::DropActions actions = Qt::CopyAction)
    {
        // The events only borrow the data, so it is held here until both have been delivered and
        // is freed on return.
        std::unique_ptr<QMimeData> owned(mime);
        // The enter position is cut to whole pixels while the drop keeps its fraction: 63.9 enters
        // at 63 and 127.5 at 127, which are still the same slots.
        QDragEnterEvent enter(QPoint(int(x), 10), actions, mime, Qt::LeftButton, Qt::NoModifier);
        // Cleared first, here and for the drop below, so that an accepted event can only be the
        // result of the view handling it.
        enter.setAccepted(false);
        QCoreApplication::sendEvent(&view, &enter);
        // Read between the two events, since the drop resets the highlight to 0.
        hoverSlot = view.dropPlayerNum();
        QDropEvent drop(QPointF(x, 10), actions, mime, Qt::LeftButton, Qt::NoModifier);
        drop.setAccepted(false);
        QCoreApplication::sendEvent(&view, &drop);
        EXPECT_EQ(view.dropPlayerNum(), 0); // the highlight goes in every case
        return drop.isAccepted();
    }
    // Declared before the view, so it is destroyed after it and the view never outlives its owner.
    Delegate delegate;
    MixerBaseView view;
    int hoverSlot = 0;
};

} // namespace

TEST(CustomViewFromNib, MakesAStripByItsInterfaceNameAndFreesItWithTheHolder)
{
    customViewFromNib::registerInterface("Recorder", [] {
        auto* view = new QWidget;
        view->resize(240, 50);
        // The factory hands over a controller and its view as separate objects; the holder finds
        // each of them by the type asked for.
        return QList<QObject*>{new StandInRecorder, view};
    });
    // A QPointer turns null when its widget is destroyed, which lets the check after the block see
    // that the holder freed the view.
    QPointer<QWidget> view;
    {
        customViewFromNib holder("Recorder");
        ASSERT_TRUE(holder.getNib());
        auto* strip = holder.getObjectOfClass<RecorderStrip>();
        ASSERT_NE(strip, nullptr);
        EXPECT_NE(holder.getObjectOfClass<StripController>(), nullptr);
        EXPECT_EQ(holder.getObjectOfClass<QWidget>(), holder.getView());
        view = holder.getView();
        ASSERT_TRUE(view);
        // Placed in a container: the holder still frees it.
        RecorderBaseView container;
        view->setParent(&container);
        EXPECT_EQ(strip->setPosition(10), 60);
        // Taken out again before the block ends: the container is destroyed before the holder and
        // would delete a view that is still its child.
        view->setParent(nullptr);
    }
    EXPECT_TRUE(view.isNull());
    // Registrations are static and would outlast the test, and the next test registers the same
    // name with another factory.
    customViewFromNib::unregisterInterface("Recorder");

    // A name nobody registered, or a factory that makes nothing, gives a holder without objects.
    customViewFromNib unknown("NoSuchStrip");
    EXPECT_FALSE(unknown.getNib());
    EXPECT_EQ(unknown.getView(), nullptr);
    EXPECT_EQ(unknown.getObjectOfClass<RecorderStrip>(), nullptr);
    customViewFromNib::registerInterface("Empty", [] { return QList<QObject*>{}; });
    EXPECT_FALSE(customViewFromNib("Empty").getNib());
    customViewFromNib::unregisterInterface("Empty");
}

TEST(CustomViewFromNib, AViewInsideAFreedContainerIsNotFreedTwice)
{
    customViewFromNib::registerInterface("Recorder", [] { return QList<QObject*>{new StandInRecorder, new QWidget}; });
    auto holder = std::make_unique<customViewFromNib>("Recorder");
    {
        RecorderBaseView container;
        holder->getView()->setParent(&container);
    } // the container takes the view with it
    // The holder has to notice that the view was deleted elsewhere; a stale pointer here would be
    // deleted a second time by the reset that follows.
    EXPECT_EQ(holder->getView(), nullptr);
    holder.reset();
    customViewFromNib::unregisterInterface("Recorder");
}

TEST(MixerBaseView, SlotsAre64PointsWideAndTheHighlightFollowsTheDrag)
{
    struct Case {
        qreal x;
        int slot;
    };
    // Slots count from 1, as the whole part of x / 64 plus 1: 63.9 gives 1, 64 gives 2, and 449
    // gives 8. The values sit on both sides of the edges.
    const Case cases[] = {{0, 1}, {63.9, 1}, {64, 2}, {127.5, 2}, {128, 3}, {64 * 7 + 1, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(MixerBaseView::slotAt(c.x), c.slot) << c.x;
        Base b;
        EXPECT_TRUE(b.dropAt(c.x, rows(QStringList{"/media/a.mp3"}, std::nullopt))) << c.x;
        EXPECT_EQ(b.hoverSlot, c.slot) << c.x;
        ASSERT_EQ(b.delegate.loads.size(), 1u);
        // Slots count from 1 but players from 0, so a drop at x 64 highlights slot 2 and loads
        // player 1.
        EXPECT_EQ(b.delegate.loads[0].first, c.slot - 1);
        EXPECT_EQ(b.delegate.loads[0].second, "file:///media/a.mp3");
    }
}

TEST(MixerBaseView, TheDropTable)
{
    const QVariantMap otherLib{{"ID", "42"}, {"Fingerprint", "99"}, {"URL", "file:///lib/42.mp3"}};
    const QVariantMap noUrl{{"ID", "42"}, {"Fingerprint", "99"}};
    const QVariantMap idZero{{"ID", "0"}, {"Fingerprint", "0"}, {"URL", "http://stream/live"}};
    const QVariantMap lineBreak{{"ID", "0"}, {"URL", "file:///a.mp3\nunload 0"}};
    // The NUL is joined on as a QChar because a plain C string would end at it.
    const QVariantMap nul{{"ID", "7"}, {"URL", QStringLiteral("file:///a") + QChar(0) + "b"}};
    struct Case {
        const char* what;
        std::optional<QStringList> files;
        std::optional<QList<QVariantMap>> data;
        std::optional<QStringList> uids;
        // The address the owner should be asked to load; no value means the drop is refused.
        std::optional<QString> want;
    };
    const Case cases[] = {
        {"one file", QStringList{"/m/one file.mp3"}, {}, {}, QString("file:///m/one%20file.mp3")},
        {"two files", QStringList{"/a.mp3", "/b.mp3"}, {}, {}, std::nullopt},
        {"no entries", QStringList{}, {}, {}, std::nullopt},
        {"an empty path", QStringList{""}, {}, {}, std::nullopt},
        {"another library's row loads by URL", {}, QList<QVariantMap>{otherLib}, {}, QString("file:///lib/42.mp3")},
        {"no library and no URL", {}, QList<QVariantMap>{noUrl}, {}, std::nullopt},
        {"ID 0 loads by URL", {}, QList<QVariantMap>{idZero}, {}, QString("http://stream/live")},
        {"two rows", {}, QList<QVariantMap>{otherLib, idZero}, {}, std::nullopt},
        {"the path counts, the row wins", QStringList{"/x.mp3"}, QList<QVariantMap>{otherLib}, {},
         QString("file:///lib/42.mp3")},
        {"lists out of step are refused", QStringList{"/x.mp3"}, QList<QVariantMap>{otherLib, idZero}, {},
         std::nullopt},
        {"the row yields nothing, the path does", QStringList{"/x.mp3"}, QList<QVariantMap>{noUrl}, {},
         QString("file:///x.mp3")},
        {"two paths refuse even one row", QStringList{"/x.mp3", "/y.mp3"}, QList<QVariantMap>{otherLib}, {},
         std::nullopt},
        {"UIDs only", {}, {}, QStringList{"0000002a"}, std::nullopt},
        {"a line break in the address", {}, QList<QVariantMap>{lineBreak}, {}, std::nullopt},
        {"a NUL in the address", {}, QList<QVariantMap>{nul}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        Base b;
        // A separate copy of the data, as dropAt frees the one it is given.
        std::unique_ptr<QMimeData> probe(rows(c.files, c.data, c.uids));
        EXPECT_EQ(b.view.validateDrop(probe.get()), c.want) << c.what;
        // x 100 lies in slot 2, hence player 1 in the expected load.
        const bool taken = b.dropAt(100, rows(c.files, c.data, c.uids));
        EXPECT_EQ(taken, c.want.has_value()) << c.what;
        if (c.want) {
            ASSERT_EQ(b.delegate.loads.size(), 1u) << c.what;
            EXPECT_EQ(b.delegate.loads[0], std::make_pair(1, *c.want)) << c.what;
        } else {
            EXPECT_TRUE(b.delegate.loads.empty()) << c.what;
            EXPECT_EQ(b.hoverSlot, 0) << c.what << ": not highlighted";
        }
    }
}

TEST(MixerBaseView, ADropThatIsNoCopyOrThatTheOwnerRefusesFails)
{
    Base b;
    // Only a move is offered, so the view must refuse before the owner is asked.
    EXPECT_FALSE(b.dropAt(10, rows(QStringList{"/a.mp3"}, std::nullopt), Qt::MoveAction));
    EXPECT_TRUE(b.delegate.loads.empty());
    b.delegate.answer = false;
    EXPECT_FALSE(b.dropAt(10, rows(QStringList{"/a.mp3"}, std::nullopt)));
    // One request in total: the refused copy reached the owner, the move before it did not.
    EXPECT_EQ(b.delegate.loads.size(), 1u);
    // Leaving the view drops the highlight.
    auto* mime = rows(QStringList{"/a.mp3"}, std::nullopt);
    QDragEnterEvent enter(QPoint(200, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&b.view, &enter);
    // 200 / 64 has the whole part 3, so the highlight is on slot 4.
    EXPECT_EQ(b.view.dropPlayerNum(), 4);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&b.view, &leave);
    EXPECT_EQ(b.view.dropPlayerNum(), 0);
    // No drop follows here and the events do not own the data, so it is freed by hand, after the
    // last event.
    delete mime;
}

TEST(MixerBaseView, ClicksOnTheEmptyPartGoToTheOwner)
{
    Base b;
    QTest::mouseClick(&b.view, Qt::LeftButton, {}, QPoint(300, 100));
    QTest::mouseDClick(&b.view, Qt::LeftButton, {}, QPoint(300, 100));
    // Only the ends of the log are compared, because a simulated double click also sends ordinary
    // presses that may add entries between them.
    EXPECT_EQ(b.delegate.log.front(), 'S');
    EXPECT_EQ(b.delegate.log.back(), 'D');
}

TEST(MixerBaseView, RandomDragDataNeverCrashesAndLoadsOnlySingleLineAddresses)
{
    // A fixed seed gives the same sequence of choices on every run.
    QRandomGenerator rng(1234);
    const QStringList types{qx::kFilenamesMimeType, qx::kMetaDataMimeType, qx::kMetaUIDMimeType,
                            qx::kUriListMimeType, qx::kPlainTextMimeType, qx::kSettingsMimeType};
    // Well-formed lists are mixed with JSON of the wrong shape, such as numbers or null in place
    // of rows, and with text that is no JSON.
    const QList<QByteArray> seeds{"[\"/a.mp3\"]", "[{\"ID\":\"5\",\"URL\":\"x\"}]", "[]", "{}", "[1,2]",
                                  "[{\"ID\":5}]", "[null]", "[\"\\n\"]", "file:///a\r\n", "[{\"URL\":[1]}]"};
    // One view serves all rounds, so state left behind by one drop would meet the next, and the
    // loads add up for the check at the end.
    Base b;
    for (int i = 0; i < 2000; ++i) {
        auto* mime = new QMimeData;
        // One to three entries; when a type is drawn twice, the later payload replaces the earlier
        // one.
        const int n = rng.bounded(1, 4);
        for (int k = 0; k < n; ++k) {
            QByteArray payload = seeds[rng.bounded(seeds.size())];
            // About half of the payloads are damaged: set to a length of 0 to 39, then roughly
            // every third byte is overwritten with an arbitrary value, NUL and line breaks
            // included.
            if (rng.bounded(2)) {
                payload.resize(rng.bounded(0, 40));
                for (char& ch : payload)
                    if (rng.bounded(3) == 0)
                        ch = char(rng.bounded(256));
            }
            mime->setData(types[rng.bounded(types.size())], payload);
        }
        // Whether a drop is taken does not matter here; x stays within 0 to 511, so a load can
        // only name players 0 to 7.
        b.dropAt(rng.bounded(0, 64 * 8), mime);
    }
    for (const auto& [player, url] : b.delegate.loads) {
        EXPECT_GE(player, 0);
        EXPECT_LT(player, 8);
        EXPECT_FALSE(url.contains('\n') || url.contains('\r') || url.contains(QChar(0))) << url.toStdString();
    }
}

TEST(RecorderBaseView, ResizeChangesOnlyADifferentHeight)
{
    RecorderBaseView v;
    v.setGeometry(5, 7, 100, 80);
    // An equal height reports no change and leaves the width at 100 as well.
    EXPECT_FALSE(v.resize(80.0f));
    EXPECT_EQ(v.geometry(), QRect(5, 7, 100, 80));
    EXPECT_TRUE(v.resize(130.0f));
    // A new height also sets the width to 240, while the position stays at 5, 7.
    EXPECT_EQ(v.geometry(), QRect(5, 7, 240, 130));
    // Zero is a height like any other here, not a sign for "unset".
    EXPECT_TRUE(v.resize(0.0f));
    EXPECT_EQ(v.geometry(), QRect(5, 7, 240, 0));
}
