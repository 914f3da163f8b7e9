// The recorder strip against the fake qxserver: status words to text, buttons, images, blink and the
// set-up pane's lock; the record and stop images in every state; the fader's law, its own echo and every
// way the operator moves it; the tick with the mirror's lock busy; titles and source lines; the effects
// request and unfolding onto the demo recorder's set-up; a pane unfolded before the recorder's set-up and
// the server's input groups are known.
#include "client/core/CommandArgs.h"
#include "client/recorders/RecorderController.h"
#include "client/recorders/RecorderMetaController.h"
#include "client/recorders/RecorderTypes.h"
#include "client/widgets/VUView.h"
#include "client/widgets/clickableView.h"
#include "platform/IdentityRegistry.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMirror.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>
#include <QWheelEvent>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int kWait = 20000; // generous: CI machines may be loaded

class RecorderStripTest : public qxtest::MirrorTest {
protected:
    // The server the strip starts on, and whether the recorder's set-up is known before the test begins.
    virtual qxfake::FakeState initialState() { return qxfake::FakeState::demo(); }
    // A fixture whose recorder starts without metadata must return false, or the start would wait
    // for a "Type" that does not come.
    virtual bool setUpKnownAtStart() { return true; }

    void SetUp() override
    {
        MirrorTest::SetUp();
        qxfake::FakeState state = initialState();
        rec = state.recorders.at(0);
        qxtest::MirrorStart how;
        how.beforeConnect = [&] {
            strip = std::make_unique<RecorderController>();
            strip->awakeFromNib();
            strip->setUID(rec);
            // The return value is the y just below the strip, where the next one can be stacked.
            EXPECT_EQ(strip->setPosition(10), 10 + RecorderController::kFoldedHeight);
            strip->setImage(image.get());
            strip->setSession(session.get());
        };
        how.ready = [&] {
            std::lock_guard lock(image->getLock());
            auto item = image->itemByUID(rec);
            // The whole metadata is in, or at least the record.
            return item && (!setUpKnownAtStart() || item->getMetaData().contains("Type"));
        };
        ASSERT_NO_FATAL_FAILURE(start(std::move(state), how));
        // The first tick that gets the mirror's lock finds the record and loads the metadata.
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                strip->counterEvent();
                return strip->ourItem != nullptr;
            },
            kWait));
        server->clearReceived();
    }
    void closeWindows() override
    {
        // A start that failed early may have left no strip. Where there is one, preClose() comes
        // before its destruction.
        if (strip)
            strip->preClose();
        strip.reset();
    }
    // Changes the word on the server and waits until the mirror holds it. The wait does not look
    // at the strip, so tests call sync() afterwards to bring the display up to date.
    void setStatus(quint32 word)
    {
        server->withState([&](qxfake::FakeState& s) { s.item(rec)->status = word; });
        // Asked again until the answer shows it: a query still awaiting its reply is not sent twice.
        ASSERT_TRUE(qxtest::waitFor(
            [&] {
                {
                    // The lock covers only the look at the item and is released before the next
                    // query is made.
                    std::lock_guard lock(image->getLock());
                    auto item = image->itemByUID(rec);
                    if (item && item->getStatus() == word)
                        return true;
                }
                image->checkRecorders();
                return false;
            },
            kWait));
    }
    // The "recgain" lines the server has received, after a round trip that every earlier line precedes.
    std::vector<std::string> gainsSent()
    {
        // The reply shows that the server has read everything sent before it. Without it, an empty
        // list could just mean that a gain is still on its way.
        QString reply;
        session->SendString("stat", &reply, 0);
        return linesStartingWith({"recgain "});
    }

    std::unique_ptr<RecorderController> strip;
    uint32_t rec = 0;
};

} // namespace

TEST_F(RecorderStripTest, StatusWordsSetTextButtonsBlinkAndLock)
{
    struct Case {
        quint32 word;
        QString text;
        bool record, stop, unload, fader, fx;
        // An empty recImage means that neither the record nor the stop image is checked for that
        // word; unloadImage is compared for each one.
        QString recImage, stopImage, unloadImage;
        // locked is the state of the set-up pane, which is open for just two of these words, 0 and
        // 0x1.
        bool blinks, locked;
    };
    // The error number sits in the upper half of the word: 37 << 16 is 0x250000, and with 0x4000
    // added the text reads 37. Compared with plain 0x1, adding 0x80 disables the strip's buttons
    // and fader and turns the unload image to "Locked", while adding 0x8 locks only the set-up
    // pane.
    const Case cases[] = {
        {0, "Status: Uninitialized", false, false, true, false, false, "", "", "Unload", false, false},
        {0x4 | 0x400, "Status: Connection failed", true, true, true, true, true, "RecOn", "StopOff", "Unload",
         true, true},
        {0x2000, "Status: Waiting...", false, false, true, false, true, "", "", "Unload", true, true},
        {0x4000 | (37u << 16), "Status: error code 37", false, false, true, false, true, "", "", "Unload",
         false, true},
        {0x81, "Status: Ready", false, false, false, false, false, "RecOff", "StopOn", "Locked", false, true},
        {0x1, "Status: Ready", true, true, true, true, true, "RecOff", "StopOn", "Unload", false, false},
        {0x9, "Status: Ready", true, true, true, true, true, "RecOff", "StopOn", "Unload", false, true},
        {0x4, "Status: Running", true, true, true, true, true, "RecOn", "StopOff", "Unload", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " " + std::to_string(c.word));
        setStatus(c.word);
        strip->sync();
        EXPECT_EQ(strip->status->text(), c.text);
        EXPECT_EQ(strip->start->isEnabled(), c.record);
        EXPECT_EQ(strip->stop->isEnabled(), c.stop);
        EXPECT_EQ(strip->unload->isEnabled(), c.unload);
        EXPECT_EQ(strip->fader->isEnabled(), c.fader);
        EXPECT_EQ(strip->fxButton->isEnabled(), c.fx);
        if (!c.recImage.isEmpty()) {
            EXPECT_EQ(strip->recImage(), c.recImage);
            EXPECT_EQ(strip->stopImage(), c.stopImage);
        }
        EXPECT_EQ(strip->unloadImage(), c.unloadImage);
        EXPECT_EQ(strip->metaController->lockedState, c.locked);
        // One tick is half a blink cycle. A blinking button must change on the first tick and be
        // back on the second; a steady one must not change on the first.
        const QString before = strip->recImage();
        strip->counterEvent();
        EXPECT_EQ(strip->recImage() != before, c.blinks);
        if (c.blinks) {
            EXPECT_EQ(strip->stopImage(), "StopOn");
            strip->counterEvent();
            EXPECT_EQ(strip->recImage(), before) << "one cycle a second";
        }
    }
}

TEST_F(RecorderStripTest, RecordAndStopShowTheirImagesInEveryState)
{
    // Before the first status the buttons show a recorder that is not recording.
    EXPECT_EQ(strip->recImage(), "RecOff");
    EXPECT_EQ(strip->stopImage(), "StopOff");
    // Icons cannot be compared by content, so the button's icon is drawn at its real size and
    // turned into an image whose pixels can be.
    auto shown = [](QToolButton* b) { return b->icon().pixmap(b->iconSize()).toImage(); };
    QMap<QString, QImage> seen;
    // Zero stands at both ends, so the uninitialized state is also reached from an error, when the
    // buttons already carry other images.
    for (quint32 word : {0u, 0x1u, 0x4u, 0x2000u, 0x4u | 0x400u, 0x81u, 0x4000u | (37u << 16), 0u}) {
        SCOPED_TRACE(std::to_string(word));
        setStatus(word);
        strip->sync();
        // The images are taken before each tick, so the two passes catch both phases of a blink.
        for (int tick = 0; tick < 2; ++tick) { // a blink changes the images
            ASSERT_FALSE(strip->start->icon().isNull());
            ASSERT_FALSE(strip->stop->icon().isNull());
            ASSERT_FALSE(strip->unload->icon().isNull());
            seen[strip->recImage()] = shown(strip->start);
            seen[strip->stopImage()] = shown(strip->stop);
            strip->counterEvent();
        }
    }
    // Record lit and dark and stop lit and dark, each an image of its own.
    ASSERT_EQ(seen.keys(), (QStringList{"RecOff", "RecOn", "StopOff", "StopOn"}));
    // The a < b test takes each pair once, which makes six comparisons for four images.
    for (const QString& a : seen.keys())
        for (const QString& b : seen.keys())
            if (a < b)
                EXPECT_NE(seen[a], seen[b]) << a.toStdString() << " and " << b.toStdString();
}

TEST_F(RecorderStripTest, FaderSendsTheCubeAndIgnoresItsOwnEcho)
{
    setStatus(0x1);
    strip->sync();
    // The gain is the cube of the fader's travel: 500 of 1000 is 0.5, and 0.5 cubed is 0.125.
    strip->fader->setValue(500);
    strip->faderAction();
    ASSERT_TRUE(waitSent("recgain " + qxfake::uid8(rec) + " 0.125"));
    for (const auto& l : server->received())
        if (l.line.rfind("recgain", 0) == 0)
            EXPECT_EQ(l.sender, qx::identityOf(strip.get())) << "the strip is the source";
    // Only the slider is moved here and no gain is sent. If the strip took its own echo of 0.125,
    // the fader would jump back from 800 to 500.
    strip->fader->setValue(800); // the operator moves on before the echo comes
    QString reply;
    // Nothing can be waited for when the echo is to have no effect. The round trip and the event
    // passes give it the chance to arrive and do harm before the check.
    session->SendString("stat", &reply, 0);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(strip->fader->value(), 800) << "own echo ignored";
    // Another source's change moves the fader and is not sent back.
    server->clearReceived();
    // The notice carries the source, the recorder and the gain. The cube root of 0.125 is 0.5, so
    // the fader has to go from 800 to 500.
    server->pushNotice(9, qxfake::be32(0x77) + qxfake::be32(rec) + qxfake::beFloat(0.125f));
    ASSERT_TRUE(qxtest::waitFor([&] { return strip->fader->value() == 500; }, kWait));
    EXPECT_TRUE(gainsSent().empty());
}

TEST_F(RecorderStripTest, EveryFaderMoveOfTheOperatorSendsOneGain)
{
    setStatus(0x1);
    strip->sync();
    // Shown before the groove point is computed, because that point comes from the fader's width
    // and height.
    strip->theView->show();
    QSlider* fader = strip->fader;
    // Three pixels from the right end. Each case starts with the fader at 500, so the handle is in
    // the middle and the click lands beside it.
    const QPoint groove(fader->width() - 3, fader->height() / 2);
    const struct {
        const char* gesture;
        std::function<void()> act;
    } cases[] = {
        {"click on the groove",
         [&] {
             QMouseEvent press(QEvent::MouseButtonPress, groove, fader->mapToGlobal(groove), Qt::LeftButton,
                               Qt::LeftButton, Qt::NoModifier);
             // No button is held any more at a release, so the button state is empty here although
             // the left button caused the event.
             QMouseEvent release(QEvent::MouseButtonRelease, groove, fader->mapToGlobal(groove),
                                 Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
             QCoreApplication::sendEvent(fader, &press);
             QCoreApplication::sendEvent(fader, &release);
         }},
        {"arrow key",
         [&] {
             QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
             QCoreApplication::sendEvent(fader, &key);
         }},
        {"page key",
         [&] {
             QKeyEvent key(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
             QCoreApplication::sendEvent(fader, &key);
         }},
        {"wheel",
         [&] {
             const QPointF at(fader->width() / 2.0, fader->height() / 2.0);
             // An angle of 120 is one notch of an ordinary mouse wheel.
             QWheelEvent wheel(at, fader->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                               Qt::NoModifier, Qt::NoScrollPhase, false);
             QCoreApplication::sendEvent(fader, &wheel);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gesture);
        strip->updateGainUI(0.125f); // as a server update: the fader in mid travel, nothing sent
        const int before = fader->value();
        // The gain of the previous gesture must not be counted for this one.
        server->clearReceived();
        c.act();
        // Fatal, because the expected gain is worked out from the new position and would mean
        // nothing if the fader had stayed put.
        ASSERT_NE(fader->value(), before) << "the gesture moves the fader";
        const float p = float(fader->value()) / 1000;
        // How far a gesture moves the fader is left open, so the gain is computed from where it
        // ended: at 600 it would be 0.6 cubed, 0.216.
        const std::string expected =
            "recgain " + qxfake::uid8(rec) + " " + qx::floatText(p * p * p).toStdString();
        ASSERT_TRUE(waitSent(expected));
        // The whole list is compared, so a gesture that sends its gain twice, say at the press and
        // again at the release, fails.
        EXPECT_EQ(gainsSent(), std::vector<std::string>{expected});
    }
}

TEST_F(RecorderStripTest, ABusyMirrorSkipsOnlyTheDurationRead)
{
    setStatus(0x4 | 0x400); // running with a fault: the record button blinks
    strip->sync();
    {
        std::lock_guard lock(image->getLock());
        auto item = image->itemByUID(rec);
        item->setPosition(125);
        item->setDuration(3600);
        // A duration that differs from the one already read, so lastDur tells whether a tick has
        // looked at the metadata.
        item->getMetaData().insert("Duration", "600");
    }
    // Another thread holds the mirror's lock while the tick runs.
    std::mutex m;
    // The handshake makes the busy lock certain and not a matter of timing: the test goes on only
    // after held is set, and the holder keeps the lock until done is set.
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread holder([&] {
        std::lock_guard imageLock(image->getLock());
        // Waiting on the condition releases this lock but not imageLock, so the mirror stays busy
        // throughout the wait.
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return done; });
    });
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return held; });
    }
    const QString before = strip->recImage();
    const float durationBefore = strip->lastDur;
    // The tick has to try the lock and not wait for it. The holder is released further down by
    // this same thread, so a blocking tick would never return.
    strip->counterEvent();
    EXPECT_EQ(strip->posTime->text(), "2:05");
    // The remaining time is 3600 - 125 = 3475 seconds, which is 57 minutes and 55 seconds. The
    // checks up to the join are non-fatal, because returning with the thread still joinable would
    // end the program.
    EXPECT_EQ(strip->remTime->text(), "57:55");
    EXPECT_NE(strip->recImage(), before) << "the blink goes on";
    EXPECT_EQ(strip->stopImage(), "StopOn");
    EXPECT_EQ(strip->lastDur, durationBefore) << "the metadata is not read without the lock";
    {
        // done is changed under the mutex, so the holder cannot miss the wake-up between its test
        // and its wait.
        std::lock_guard l(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    // With the lock free again, the next tick catches up on the skipped read.
    strip->counterEvent();
    EXPECT_EQ(strip->lastDur, 600.0f);
}

TEST_F(RecorderStripTest, TitleSourceAndMeterChannels)
{
    EXPECT_EQ(strip->title->text(), "Air check [AIFF file]");
    EXPECT_EQ(strip->source->text(), "main bus (stereo)");
    struct Case {
        std::map<QString, QString> meta;
        QString line;
        int channels;
    };
    // Bus numbers 2 and 0 have names, while 9 has none and is shown as it stands. Mode 0 gives one
    // meter and the others two. A missing mode or the unlisted 7 adds no suffix, and an empty
    // source leaves just the suffix with its leading space.
    const Case cases[] = {
        {{{"Source", "mixer"}, {"Bus", "2"}}, "main bus", 2},
        {{{"Source", ""}, {"Mode", "0"}}, " (mono)", 1},
        {{{"Bus", "9"}, {"Mode", "7"}}, "9", 2},
        {{{"Bus", "0"}, {"Mode", "2"}}, "mon bus (joint)", 2},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(image->getLock());
            auto& m = image->itemByUID(rec)->getMetaData();
            // The metadata lives on between rows, so the keys of the previous row are taken out
            // first.
            for (const char* k : {"Source", "Bus", "Mode"})
                m.remove(k);
            for (const auto& [k, v] : c.meta)
                m.insert(k, v);
        }
        // Posted after the lock is released. The line is checked with no event loop in between, so
        // the strip has to update within the call.
        qx::NotificationCenter::defaultCenter().post("metaChanged", QVariant(0u), {{"Value", rec}});
        EXPECT_EQ(strip->source->text(), c.line);
        EXPECT_EQ(strip->vuMeters->count(), c.channels);
    }
    // Level data: peak and average bytes per channel, never read past the end.
    qx::NotificationCenter::defaultCenter().post(
        "vuInstanceData", QVariant(), {{"UID", rec}, {"Count", 2}, {"Data", QByteArray("\xff\x80\x40", 3)}});
    // Two channels would need four bytes and only three are given, so the second channel has no
    // average. For the first, 0xff is 255 / 255 = 1 and 0x80 is 128 / 255, about 0.5.
    EXPECT_FLOAT_EQ(strip->vuMeters->peak(0), 1.0f);
    EXPECT_FLOAT_EQ(strip->vuMeters->average(0), 128 / 255.0f);
}

TEST_F(RecorderStripTest, EffectsRequestAndUnfolding)
{
    QVariantMap asked;
    // The observer writes to a local variable, so it has to be removed before that variable goes
    // out of scope.
    const int token = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "loadEffects", {}, [&](const qx::Notification& n) { asked = n.userInfo; });
    // click() does nothing on a disabled button, so the button is enabled by hand instead of
    // through a status word.
    strip->fxButton->setEnabled(true);
    strip->fxButton->click();
    qx::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(asked.value("Name").toString(), "[Recorder] Air check");
    EXPECT_EQ(asked.value("BusList").toStringList(), QStringList{"Record"});
    EXPECT_EQ(asked.value("UID").toUInt(), rec);
    EXPECT_FALSE(asked.contains("Player"));

    // Counts the notices that tell of a changed strip height: one for unfolding and one for
    // folding again.
    int restacks = 0;
    const int t2 = qx::NotificationCenter::defaultCenter().addObserver(
        nullptr, "recChanged", {}, [&](const qx::Notification&) { ++restacks; });
    const QImage folded = strip->backing->image().toImage();
    EXPECT_FALSE(folded.isNull()) << "the folded outline";
    strip->setup->click();
    EXPECT_EQ(strip->theView->height(), RecorderController::kUnfoldedHeight);
    // The strip grows downwards, and its top stays at the 10 given to setPosition().
    EXPECT_EQ(strip->theView->pos(), QPoint(0, 10));
    EXPECT_FALSE(strip->backing->image().isNull());
    EXPECT_NE(strip->backing->image().toImage(), folded) << "the unfolded outline";
    // The pane shows the demo recorder's set-up, the limit the strip counts down.
    RecorderMetaController* pane = strip->metaController;
    // isHidden() is used because the strip's window is not shown in this test, and isVisible()
    // would be false for that reason alone.
    EXPECT_FALSE(pane->pane->isHidden());
    EXPECT_EQ(pane->Name->text(), "Air check");
    EXPECT_EQ(pane->Type->currentText(), qxrec::kRecorderTypes[0]);
    EXPECT_EQ(pane->Source->currentText(), "mix bus");
    EXPECT_EQ(pane->Bus->currentText(), "Main");
    EXPECT_FALSE(pane->Bus->isHidden());
    // One hour in the pane is the same limit as the 1:00:00 left on the strip.
    EXPECT_EQ(pane->Limit->text(), "1");
    EXPECT_EQ(strip->remTime->text(), "1:00:00");
    EXPECT_EQ(pane->rawLocation->text(), "/tmp/aircheck");
    EXPECT_EQ(pane->rawMode->currentText(), "Stereo");
    strip->setup->click();
    EXPECT_EQ(strip->theView->height(), RecorderController::kFoldedHeight);
    EXPECT_EQ(strip->backing->image().toImage(), folded);
    EXPECT_EQ(restacks, 2);
    qx::NotificationCenter::defaultCenter().removeObserver(t2);

    server->clearReceived();
    strip->start->setEnabled(true);
    strip->start->click();
    strip->stop->click();
    ASSERT_TRUE(waitSent("stoprec " + qxfake::uid8(rec)));
    // "startrec" was sent before "stoprec", which has already arrived, so no waiting time is
    // needed.
    EXPECT_TRUE(server->waitForLine("startrec " + qxfake::uid8(rec), 0));
}

namespace {

// The recorder's set-up and the server's input groups come after the strip (and its pane) are up.
class LateRecorderSetUpTest : public RecorderStripTest {
protected:
    qxfake::FakeState initialState() override
    {
        qxfake::FakeState s = qxfake::FakeState::demo();
        s.item(s.recorders.at(0))->meta.clear();
        // The groups are copied before they are cleared, so the test can hand them back to the
        // server later.
        groups = s.inputs;
        s.inputs.clear();
        return s;
    }
    bool setUpKnownAtStart() override { return false; }

    QStringList sources() const
    {
        QStringList out;
        for (int i = 0; i < strip->metaController->Source->count(); ++i)
            out << strip->metaController->Source->itemText(i);
        return out;
    }

    // The demo server's input groups, held back until the test puts them in place.
    std::vector<qxfake::Row> groups;
};

} // namespace

TEST_F(LateRecorderSetUpTest, PaneUnfoldedEarlyShowsTheSetUpWhenItComes)
{
    RecorderMetaController* pane = strip->metaController;
    strip->setup->click();
    // The mix bus is the pane's own entry and is there even when the server lists no inputs.
    EXPECT_EQ(sources(), QStringList{"mix bus"});
    EXPECT_EQ(pane->Source->currentIndex(), 0);
    EXPECT_EQ(pane->Name->text(), "");

    // The set-up comes, recording from an input group the server does not list yet.
    server->withState([&](qxfake::FakeState& s) {
        qxfake::FakeItem* it = s.item(rec);
        it->meta = {{"Name", "Evening"}, {"Type", qxrec::kRecorderTypes[2]},
                    {"Limit", "5400"},   {"Source", "Line-2"},
                    {"Hour", "18"},      {"Minute", "30"},
                    {"Second", "0"}};
        // The revision rises in the same step as the metadata, before the notice that makes the
        // mirror look.
        ++it->rev;
    });
    server->pushNotice(6, qxfake::be32(0) + qxfake::be32(rec));
    // Only the name is waited for. The other fields are checked at once, so the pane has to fill
    // them all in one go.
    ASSERT_TRUE(qxtest::waitFor([&] { return pane->Name->text() == "Evening"; }, kWait));
    EXPECT_EQ(pane->Type->currentText(), qxrec::kRecorderTypes[2]);
    EXPECT_EQ(pane->typeView->currentIndex(), 1);
    EXPECT_EQ(pane->Limit->text(), "1.5");
    EXPECT_EQ(pane->Hour->text(), "18");
    EXPECT_EQ(pane->Minute->text(), "30");
    EXPECT_EQ(pane->Second->text(), "0");
    EXPECT_EQ(pane->Source->currentText(), "Line-2") << "the source the server holds, not a blank pop-up";
    EXPECT_TRUE(pane->Bus->isHidden());

    // The groups come; unfolding again lists them, the source among them once.
    server->withState([&](qxfake::FakeState& s) { s.inputs = groups; });
    // The first click folds the pane and the second unfolds it, which fetches the list anew.
    // "Line-2" was added earlier for the recorder's sake and now comes from the server too, yet it
    // must appear once and stay selected.
    strip->setup->click();
    strip->setup->click();
    EXPECT_EQ(sources(), (QStringList{"mix bus", "Mic", "Line-2"}));
    EXPECT_EQ(pane->Source->currentText(), "Line-2");
    EXPECT_EQ(pane->Name->text(), "Evening");
}
