// The item edit sheet opened from the queue window on the fake qxserver: an item whose metadata is empty
// opens no sheet and sends nothing; an item with metadata, for contrast, opens it.
#include "client/queue/EditListingController.h"
#include "tests/client/queue/QueueTestFixture.h"

#include <QDialog>
#include <QTimer>

using namespace qxqueuetest;

namespace {

class EditSheetOpening : public QueueFixture {
protected:
    void beforeStop() override
    {
        if (list)
            list->editPanel = nullptr;
    }
};

} // namespace

TEST_F(EditSheetOpening, AnItemWithoutMetadataOpensNoSheet)
{
    start(demoState());
    const int h = history();
    EditListingController sheet;
    list->editPanel = &sheet;
    // A sheet that opens is counted and confirmed at once: OK would send its lines.
    int opened = 0;
    QTimer operatorHand;
    operatorHand.setInterval(5);
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        if (!sheet.window->isVisible())
            return;
        ++opened;
        sheet.okAction();
    });
    operatorHand.start();

    // The sheet itself refuses an empty dictionary without showing.
    EXPECT_EQ(sheet.startModalSessionWithData({}), EditListingController::kAborted);
    EXPECT_EQ(opened, 0);

    // The mirror holds an item whose metadata is empty (as before its first metadata reply).
    {
        std::lock_guard m(image->getLock());
        image->itemByIndex(4)->getMetaData().clear();
    }
    list->doubleClickAction(h + 4);
    EXPECT_EQ(opened, 0);
    settle();
    EXPECT_TRUE(commands().empty());

    list->doubleClickAction(h + 3);
    EXPECT_EQ(opened, 1);
    ASSERT_TRUE(waitForCommands(9));
    settle();
    for (const std::string& line : commands())
        EXPECT_NE(line.find(uid8At(3)), std::string::npos) << line;
}
