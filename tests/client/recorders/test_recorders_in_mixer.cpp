// The real recorder strip in the mixer's recorder pane, made by its interface name as QxStudio registers
// it: the demo server's recorder, known to the mirror before the mixer opens, gets a strip of the folded
// height at the top of the pane, and the strip goes when the recorder does. Folded and unfolded, every
// control of the strip and of its set-up pane is whole inside the mixer's recorder container.
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "client/recorders/RecorderController.h"
#include "client/recorders/RecorderMetaController.h"
#include "client/widgets/StripContainers.h"
#include "client/widgets/VUView.h"
#include "tests/client/mixer/MixerTestFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

using namespace qxmixertest;

namespace {

// Runs the recorder strip inside a real mixer against the fake server. Each test first calls
// start(), checkRecorders(), poll() and settle(), so that the mirror knows the demo recorder
// before a mixer is built. The tests then change state on the server or click in the strip, let
// the events settle, and read widget geometry back. expectWhole() and shownControls() do the
// measuring: the first judges one control, the second collects the visible ones, so that controls
// nobody listed by name are measured too.
class RecordersInMixer : public MirrorFixture {
protected:
    void SetUp() override
    {
        MirrorFixture::SetUp();
        PlayerController::registerInterface();
        RecorderController::registerInterface();
    }
    // The mixer is given plain pointers to the session and the image that the fixture owns, so it
    // has to be destroyed while both still exist. Resetting it in this hook rather than in the
    // destructor keeps that order.
    void beforeStop() override { mixer.reset(); }
    void TearDown() override
    {
        // The base class tears down first and the name is unregistered last, so "Recorder" stays
        // registered while the fixture's objects are being taken apart. The registration is
        // static, not tied to one fixture object, so it has to be undone explicitly.
        MirrorFixture::TearDown();
        customViewFromNib::unregisterInterface("Recorder");
    }

    // Builds the mixer with the application font of the moment, so a test that varies the font has
    // to set it before calling this. The session and image are assigned before awakeFromNib(), so
    // they are in place when the mixer sets itself up.
    void openMixer()
    {
        mixer = std::make_unique<MixerController>();
        mixer->session = session.get();
        mixer->image = image.get();
        mixer->awakeFromNib();
        settle();
    }

    std::unique_ptr<MixerController> mixer;
};

// Whole: shown, at least the size it asks for (a text line at least a line high; it may end in an
// ellipsis), and inside every widget between it and the container once a page that scrolls up and down
// has been scrolled to it; no page scrolls sideways.
void expectWhole(QWidget* w, QWidget* container)
{
    // The trace label falls back to the class name plus the text property, because many labels and
    // buttons have no object name. A widget without a text property just adds an empty string.
    const QString what = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) +
                                                         QStringLiteral(" ") + w->property("text").toString()
                                                   : w->objectName();
    SCOPED_TRACE(what.toStdString());
    // Visibility is taken relative to the container, so a control on a tab page that is not
    // current fails here. ASSERT in this helper leaves only the helper; the calling test goes on
    // to its next control.
    ASSERT_TRUE(w->isVisibleTo(container));
    // Labels are held to their line height only, since their text may be elided. A test that needs
    // the full text of a label has to measure it itself, as the status line test does.
    if (qobject_cast<QLabel*>(w)) {
        EXPECT_GE(w->height(), w->fontMetrics().height());
    } else {
        // A widget that has no minimum size hint reports -1 by -1, so these two checks then pass
        // and only the containment walk below judges it.
        EXPECT_GE(w->width(), w->minimumSizeHint().width());
        EXPECT_GE(w->height(), w->minimumSizeHint().height());
    }
    // This first walk only scrolls. It stops before the container, so the mixer pane's own scroll
    // area, which lies outside the container, is left where it is.
    for (QWidget* p = w->parentWidget(); p && p != container; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p)) {
            EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0) << "a page scrolls sideways";
            // ensureVisible() takes a point and a margin around it, so the centre plus half the
            // size covers the whole control with a pixel to spare. A control 20 high at y 100
            // gives centre 110 and margin 11, which asks for 99 to 121.
            const QPoint centre = w->mapTo(area->widget(), QPoint(w->width() / 2, w->height() / 2));
            area->ensureVisible(centre.x(), centre.y(), w->width() / 2 + 1, w->height() / 2 + 1);
        }
    // The second walk has to follow the scrolling, because mapTo() reflects the current scroll
    // position. It tests each ancestor, scroll viewports included, since any of them can clip the
    // control, and it tests the container itself before it stops.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        const QRect r(w->mapTo(p, QPoint(0, 0)), w->size());
        EXPECT_TRUE(p->rect().contains(r))
            << "cut by " << p->metaObject()->className() << " " << p->objectName().toStdString() << ": "
            << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << " in " << p->width() << "x"
            << p->height();
        if (p == container)
            break;
    }
}

// Every control the operator can see under `root`.
QList<QWidget*> shownControls(QWidget* root, QWidget* container)
{
    QList<QWidget*> out;
    for (QWidget* w : root->findChildren<QWidget*>())
        if ((qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w) ||
             qobject_cast<QComboBox*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QLabel*>(w) ||
             qobject_cast<QTabBar*>(w) || qobject_cast<VUView*>(w)) &&
            !qobject_cast<QScrollBar*>(w) && w->isVisibleTo(container) && w->parentWidget() &&
            !qobject_cast<QComboBox*>(w->parentWidget()) && !qobject_cast<QTabBar*>(w->parentWidget()))
            out << w;
    return out;
}

} // namespace

TEST_F(RecordersInMixer, TheDemoRecorderGetsARealStripThatGoesWithIt)
{
    // The mirror knows the recorder before the mixer opens, as when the session connects at start-up.
    start();
    // The mirror learns of recorders by asking the server, so the request, the poll for its answer
    // and the settling of events come in this order before the mixer is created.
    image->checkRecorders();
    poll();
    settle();
    mixer = std::make_unique<MixerController>();
    mixer->session = session.get();
    mixer->image = image.get();
    mixer->awakeFromNib();
    settle();

    // The id is read from the server's own state, so the comparison below checks the mixer against
    // the source and not against the mirror.
    const quint32 rec = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    // Comparing the whole list also catches a duplicate strip or an extra one.
    ASSERT_EQ(mixer->recorderUIDs(), QList<quint32>{rec});
    QWidget* view = mixer->recorderView(rec);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->parentWidget(), mixer->recView);
    EXPECT_EQ(view->y(), 0);
    EXPECT_EQ(view->height(), RecorderController::kFoldedHeight);
    EXPECT_FALSE(view->isHidden());
    EXPECT_GE(mixer->recView->height(), RecorderController::kFoldedHeight);

    // Removing the item changes only the server's state. The mirror has to check again before the
    // mixer can drop the strip.
    server->withState([rec](qxfake::FakeState& s) { return s.removeItem(rec); });
    image->checkRecorders();
    poll();
    settle();
    EXPECT_TRUE(mixer->recorderUIDs().isEmpty());
}

TEST_F(RecordersInMixer, EveryControlOfTheStripAndItsSetUpIsWholeInTheContainer)
{
    start();
    image->checkRecorders();
    poll();
    settle();
    const quint32 rec = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    // The application font is shared by the whole process, so it is kept here and put back after
    // the loop; otherwise later tests would measure with the larger font.
    const QFont standard = QApplication::font();
    for (int larger : {0, 1}) {
        SCOPED_TRACE(larger ? "one size larger" : "default font");
        QFont f = standard;
        f.setPointSizeF(standard.pointSizeF() + larger);
        QApplication::setFont(f);
        openMixer();
        mixer->window->show();
        QWidget* view = mixer->recorderView(rec);
        ASSERT_TRUE(view);
        QWidget* container = mixer->recView;
        EXPECT_EQ(container->width(), RecorderBaseView::kWidth);

        const char* const stripControls[] = {"title", "source", "status", "posTime",  "remTime", "vuMeters",
                                             "fader", "start",  "stop",   "fxButton", "unload",  "setup"};
        // Looking the controls up by name catches one that is missing or hidden. The sweep with
        // shownControls() further down cannot, because it leaves hidden widgets out.
        for (const char* name : stripControls) {
            auto* w = view->findChild<QWidget*>(QString::fromLatin1(name));
            ASSERT_TRUE(w) << name;
            expectWhole(w, container);
        }
        const auto folded = shownControls(view, container);
        // Guards the sweep against passing on an empty or short list: it has to find at least as
        // many controls as are named above.
        EXPECT_GE(folded.size(), std::size(stripControls));
        for (QWidget* w : folded)
            expectWhole(w, container);

        // Unfolded: the set-up pane below the strip, tab by tab.
        RecorderController* strip = nullptr;
        // The strip's controller is not reachable through the mixer calls used here, so it is
        // taken from the "recChanged" notification that the set-up click sends. The handler writes
        // to a local variable by reference, so it has to be removed before that variable goes out
        // of scope.
        const int token = qx::NotificationCenter::defaultCenter().addObserver(
            nullptr, "recChanged", {}, [&](const qx::Notification& n) {
                strip = qobject_cast<RecorderController*>(n.object.value<QObject*>());
            });
        // The observer is removed directly after the click, so the notification has to arrive
        // during click() itself; a later one would leave strip null and stop the test at the
        // assertion.
        view->findChild<QAbstractButton*>("setup")->click();
        qx::NotificationCenter::defaultCenter().removeObserver(token);
        ASSERT_TRUE(strip);
        settle();
        ASSERT_EQ(view->height(), RecorderController::kUnfoldedHeight);
        ASSERT_GE(container->height(), RecorderController::kUnfoldedHeight);
        RecorderMetaController* m = strip->metaController;
        m->Source->setCurrentIndex(0); // the bus pop-up is shown for the mix bus
        // These controls are expected to stay in view whichever page is current, so they are
        // measured again on each tab, typeView itself included.
        const QList<QWidget*> everyTab{m->Name, m->Type,   m->postList, m->Source, m->Bus,     m->Limit,
                                       m->Hour, m->Minute, m->Second,   m->apply,  m->typeView};
        // The position in this list is the tab index in typeView: raw is 0, mp3 is 1, sc is 2 and
        // aac is 3. A reordered page needs the same change here and in the page numbers of the
        // scrolling test below.
        const QList<QList<QWidget*>> tabs{
            {m->rawLocation, m->rawLocSet, m->rawMode, m->rawSampRate, m->rawSampSize},
            {m->mp3Location, m->mp3LocSet, m->mp3Mode, m->mp3SampRate, m->mp3BitRate, m->mp3Quality,
             m->mp3QualityText, m->mp3Artist, m->mp3Album},
            {m->scServer, m->scPort, m->scPassword, m->scMode, m->scSampRate, m->scBitRate, m->scQuality,
             m->scQualityText, m->scArtist, m->scAlbum, m->scURL, m->scGenre, m->scIRC, m->scICQ, m->scAIM,
             m->scPublic},
            {m->aacLocation, m->aacLocSet, m->aacMode, m->aacSampRate, m->aacBitRate, m->aacQuality,
             m->aacQualityText}};
        for (int tab = 0; tab < tabs.size(); ++tab) {
            SCOPED_TRACE("tab " + std::to_string(tab));
            m->typeView->setCurrentIndex(tab);
            // The page just made current gets its layout through events, so geometry read before
            // this call could be out of date.
            QCoreApplication::processEvents();
            for (QWidget* w : everyTab + tabs[tab])
                expectWhole(w, container);
            for (QWidget* w : shownControls(view, container))
                expectWhole(w, container);
        }

        // The old mixer goes before the next font is set. Without this, openMixer() would build
        // the new mixer while the old one still existed, since the assignment destroys the old
        // object last.
        mixer.reset();
        settle();
    }
    QApplication::setFont(standard);
}

TEST_F(RecordersInMixer, TheStatusLineReadsWholeBesideTheSourceInEveryState)
{
    start();
    image->checkRecorders();
    poll();
    settle();
    const quint32 rec = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    struct Case {
        quint32 word;
        const char* text;
    };
    // Some words combine bits to fix which text wins: 0x21 holds 0x1 as well as 0x20 and must not
    // read "Ready", and 0x104 and 0x804 hold 0x4 but must show the error instead of "Running". The
    // last word carries its code in the upper 16 bits: 65535 shifted by 16, with 0x4000, gives
    // 0xFFFF4000, and the code appears in the text as the longest five-digit number.
    const Case cases[] = {
        {0x0, "Status: Uninitialized"},
        {0x1, "Status: Ready"},
        {0x4, "Status: Running"},
        {0x21, "Status: Time limit exceeded"},
        {0x104, "Status: File writing error"},
        {0x804, "Status: Compressor error"},
        {0x1000, "Status: Connecting..."},
        {0x4000 | (65535u << 16), "Status: error code 65535"},
    };
    const QFont standard = QApplication::font();
    for (int larger : {0, 1}) {
        SCOPED_TRACE(larger ? "one size larger" : "default font");
        QFont f = standard;
        f.setPointSizeF(standard.pointSizeF() + larger);
        QApplication::setFont(f);
        openMixer();
        mixer->window->show();
        QWidget* view = mixer->recorderView(rec);
        ASSERT_TRUE(view);
        auto* status = view->findChild<QLabel*>("status");
        auto* source = view->findChild<QLabel*>("source");
        ASSERT_TRUE(status && source);
        // The first tick finds the recorder and loads its source line.
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                qx::NotificationCenter::defaultCenter().post("updateTimers");
                settle();
                return source->text() == "main bus (stereo)";
            },
            kWait));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // The word is set on the server and has to travel through the mirror to the label, so
            // the wait below asks for the recorders anew on each try.
            server->withState([&](qxfake::FakeState& s) { s.item(rec)->status = c.word; });
            ASSERT_TRUE(qxtest::waitFor(
                [&] {
                    image->checkRecorders();
                    settle();
                    return status->text() == c.text;
                },
                kWait));
            QCoreApplication::processEvents();
            // The whole text within the line's own room, and the line within the strip.
            EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()),
                      status->contentsRect().width());
            EXPECT_TRUE(view->rect().contains(QRect(status->mapTo(view, QPoint(0, 0)), status->size())));
            // geometry() is relative to the parent widget, so this comparison relies on both
            // labels having the same parent.
            EXPECT_FALSE(status->geometry().intersects(source->geometry()));
        }
        mixer.reset();
        settle();
    }
    QApplication::setFont(standard);
}

TEST_F(RecordersInMixer, TheSetUpPagesOfTheFileRecordersShowEveryRowWithoutScrolling)
{
    start();
    image->checkRecorders();
    poll();
    settle();
    const quint32 rec = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    openMixer();
    mixer->window->show();
    QWidget* view = mixer->recorderView(rec);
    ASSERT_TRUE(view);
    RecorderController* strip = nullptr;
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "recChanged", {}, [&](const qx::Notification& n) {
            strip = qobject_cast<RecorderController*>(n.object.value<QObject*>());
        });
    view->findChild<QAbstractButton*>("setup")->click();
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(strip);
    settle();
    RecorderMetaController* m = strip->metaController;
    // The uncompressed and the AAC page: every row in view as the page opens, nothing to scroll.
    const QList<QPair<int, QList<QWidget*>>> pages{
        {0, {m->rawLocation, m->rawLocSet, m->rawMode, m->rawSampRate, m->rawSampSize}},
        {3,
         {m->aacLocation, m->aacLocSet, m->aacMode, m->aacSampRate, m->aacBitRate, m->aacQuality,
          m->aacQualityText}}};
    for (const auto& [tab, controls] : pages) {
        SCOPED_TRACE("tab " + std::to_string(tab));
        m->typeView->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        // Each tab page is itself the scroll area, so a page wrapped in another widget would fail
        // the cast and the assertion.
        auto* page = qobject_cast<QScrollArea*>(m->typeView->currentWidget());
        ASSERT_TRUE(page);
        EXPECT_EQ(page->verticalScrollBar()->maximum(), 0)
            << "the page scrolls: it is " << page->viewport()->height() << " high";
        for (int i = 0; i < controls.size(); ++i) {
            QWidget* w = controls[i];
            SCOPED_TRACE("control " + std::to_string(i));
            // Unlike expectWhole(), this does not scroll first. Positions are taken in the
            // viewport as the page opens, so a row below the fold lands outside the rectangle and
            // fails.
            const QRect r(w->mapTo(page->viewport(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(page->viewport()->rect().contains(r))
                << r.y() << "+" << r.height() << " in " << page->viewport()->height();
        }
    }
}

// More recorders than the pane is high, one of them unfolded: the pane scrolls up and down, and its scroll
// bar takes room of its own beside the strips, so that every strip stays whole across. Also with the
// splitter dragged towards the recorders, and with the pane's width restored from a small preference.
TEST_F(RecordersInMixer, ThePaneMakesRoomForItsScrollBarBesideEveryStrip)
{
    start();
    image->checkRecorders();
    poll();
    settle();
    openMixer();
    // The low window is what makes the strips taller than the pane; a higher one could leave
    // nothing to scroll.
    mixer->window->resize(900, 420);
    mixer->window->show();
    // recView is the scroll area's content, so its parent is the viewport and the parent of that
    // is the scroll area.
    auto* pane = qobject_cast<QScrollArea*>(mixer->recView->parentWidget()->parentWidget());
    ASSERT_TRUE(pane);
    ASSERT_EQ(mixer->recorderUIDs().size(), 1);
    // The first recorder unfolded.
    QWidget* first = mixer->recorderView(mixer->recorderUIDs().first());
    first->findChild<QAbstractButton*>("setup")->click();
    settle();
    ASSERT_EQ(first->height(), RecorderController::kUnfoldedHeight);

    const auto expectAllWhole = [&] {
        QCoreApplication::processEvents();
        // Without something to scroll, the width checks below would pass without testing the
        // scroll bar's room, so this stops the lambda early.
        ASSERT_GT(pane->verticalScrollBar()->maximum(), 0) << "the strips are taller than the pane";
        EXPECT_TRUE(pane->verticalScrollBar()->isVisible());
        EXPECT_EQ(pane->horizontalScrollBar()->maximum(), 0) << "the pane scrolls sideways";
        EXPECT_FALSE(pane->horizontalScrollBar()->isVisible());
        for (const quint32 uid : mixer->recorderUIDs()) {
            QWidget* strip = mixer->recorderView(uid);
            ASSERT_TRUE(strip);
            for (QWidget* w : shownControls(strip, mixer->recView)) {
                // Only left and right are compared, so the vertical scroll position has no
                // influence on the result.
                const QRect r(w->mapTo(pane->viewport(), QPoint(0, 0)), w->size());
                EXPECT_GE(r.left(), 0) << w->objectName().toStdString();
                // QRect::right() is the last column inside the rectangle, hence the -1: in a
                // viewport 200 wide, a control at 150 that is 50 wide ends at 199 and passes.
                EXPECT_LE(r.right(), pane->viewport()->width() - 1)
                    << "cut on the right: " << w->metaObject()->className() << " "
                    << w->objectName().toStdString() << " ends at " << r.right() << " in a pane "
                    << pane->viewport()->width() << " wide";
            }
        }
    };
    // The count is the expected total, not the number to add: one recorder exists already and each
    // round adds one, giving 2 and then 3.
    for (const int count : {2, 3}) {
        SCOPED_TRACE(std::to_string(count) + " recorders");
        mixer->newRecorder();
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                image->checkRecorders();
                settle();
                return mixer->recorderUIDs().size() == count;
            },
            kWait));
        expectAllWhole();
    }
    {
        SCOPED_TRACE("the splitter dragged towards the recorders");
        // Asks for 40 pixels for the second side and the full width for the first. QSplitter fits
        // the request to its real width and to the minimum sizes, so the pane ends up as narrow as
        // it allows.
        mixer->mainSplit->setSizes({mixer->mainSplit->width(), 40});
        expectAllWhole();
    }
    {
        SCOPED_TRACE("a small stored pane width");
        mixer->resizeSubviewWithWidth(100.0f);
        expectAllWhole();
    }
}

// The limit field shows the values it is made for whole: hours up to 99, to the thousandth, at the default
// font and one size larger. The cursor moved from the first character to the end travels the whole text
// when nothing of it scrolled out of the field.
TEST_F(RecordersInMixer, TheLimitFieldShowsItsValuesWhole)
{
    start();
    image->checkRecorders();
    poll();
    settle();
    const quint32 rec = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    // Returns the horizontal centre of the cursor in the field's own coordinates, after any
    // scrolling the move to that position caused.
    const auto cursorAt = [](QLineEdit* field, int position) {
        field->setCursorPosition(position);
        field->grab(); // a paint places the text in the field
        return field->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    };
    const QFont standard = QApplication::font();
    for (int larger : {0, 1}) {
        SCOPED_TRACE(larger ? "one size larger" : "default font");
        QFont f = standard;
        f.setPointSizeF(standard.pointSizeF() + larger);
        QApplication::setFont(f);
        openMixer();
        mixer->window->show();
        QWidget* view = mixer->recorderView(rec);
        ASSERT_TRUE(view);
        view->findChild<QAbstractButton*>("setup")->click();
        settle();
        QCoreApplication::processEvents();
        QLineEdit* limit = nullptr;
        // The field is found by the start of its tool tip, so rewording that tip makes the
        // assertion below fail.
        for (QLineEdit* e : view->findChildren<QLineEdit*>())
            if (e->toolTip().startsWith("Recording time limit"))
                limit = e;
        ASSERT_TRUE(limit);
        for (const char* text : {"0.002", "1.5", "12.25", "99.999"}) {
            SCOPED_TRACE(text);
            limit->setText(QString::fromLatin1(text));
            // Position 0 has to be measured first, so that the text starts unscrolled. If a text
            // 40 pixels wide had only 30 to show in, the field would scroll on the way to the end
            // and the cursor would travel about 30, short of the 39 required.
            const int from = cursorAt(limit, 0);
            const int to = cursorAt(limit, limit->text().size());
            EXPECT_GE(to - from, limit->fontMetrics().horizontalAdvance(limit->text()) - 1)
                << "the field is " << limit->width() << " wide";
            // The cursor after the last character must also stay inside the right edge, so that
            // the end of the text is not tight against the frame.
            EXPECT_LT(to, limit->contentsRect().right());
        }
        mixer.reset();
        settle();
    }
    QApplication::setFont(standard);
}
