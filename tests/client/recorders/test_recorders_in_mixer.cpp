// The real recorder strip in the mixer's recorder pane, made by its interface name as QxStudio registers
// it: the demo server's recorder, known to the mirror before the mixer opens, gets a strip of the folded
// height at the top of the pane, and the strip goes when the recorder does.
#include "client/mixer/MixerController.h"
#include "client/mixer/PlayerController.h"
#include "client/recorders/RecorderController.h"
#include "tests/client/mixer/MixerTestFixture.h"

#include <QLabel>

using namespace qxmixertest;

namespace {

class RecordersInMixer : public MirrorFixture {
protected:
    void SetUp() override
    {
        PlayerController::registerInterface();
        RecorderController::registerInterface();
    }
    void beforeStop() override { mixer.reset(); }
    void TearDown() override
    {
        MirrorFixture::TearDown();
        customViewFromNib::unregisterInterface("Recorder");
    }

    std::unique_ptr<MixerController> mixer;
};

} // namespace

TEST_F(RecordersInMixer, TheDemoRecorderGetsARealStripThatGoesWithIt)
{
    // The mirror knows the recorder before the mixer opens, as when the session connects at start-up.
    start();
    image->checkRecorders();
    poll();
    settle();
    mixer = std::make_unique<MixerController>();
    mixer->session = session.get();
    mixer->image = image.get();
    mixer->awakeFromNib();
    settle();

    const quint32 rec = server->withState([](qxfake::FakeState& s) { return s.recorders.at(0); });
    ASSERT_EQ(mixer->recorderUIDs(), QList<quint32>{rec});
    QWidget* view = mixer->recorderView(rec);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->parentWidget(), mixer->recView);
    EXPECT_EQ(view->y(), 0);
    EXPECT_EQ(view->height(), RecorderController::kFoldedHeight);
    EXPECT_FALSE(view->isHidden());
    EXPECT_GE(mixer->recView->height(), RecorderController::kFoldedHeight);

    server->withState([rec](qxfake::FakeState& s) { return s.removeItem(rec); });
    image->checkRecorders();
    poll();
    settle();
    EXPECT_TRUE(mixer->recorderUIDs().isEmpty());
}
