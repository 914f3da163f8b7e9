// The progress window of a save with a media folder: its detail lines, bounded however long the queue,
// and kept at their end.
#include "client/queue/ProgressController.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <gtest/gtest.h>

// A save of a very long queue: the details keep their last lines, in bounded memory, with no undo
// history, and show the newest line.
TEST(ProgressDetails, ALongSaveKeepsItsLastLinesInBoundedMemory)
{
    ProgressController progress;
    progress.window->resize(500, 300);
    progress.setDetail(QString());
    progress.startModalSession();
    QPlainTextEdit* details = progress.details;
    QTextDocument* doc = details->document();
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    // Each run: the bound in lines, each reaching the window as an event of its own, between which the
    // window does its work.
    constexpr int kSteps = ProgressController::kMaxDetailLines / 100;
    auto line = [](int i) { return QString::number(i) + QStringLiteral(" - Copied: ") + QString(48, u'x'); };
    int n = 0;
    const long long growth = qxtest::heapGrowthOverRuns(kSteps, [&] {
        for (int i = 0; i < 100; ++i)
            progress.appendDetail(line(++n));
        QCoreApplication::processEvents();
        ASSERT_LE(doc->blockCount(), ProgressController::kMaxDetailLines);
        ASSERT_EQ(doc->availableUndoSteps(), 0);
    });
    const long long fed = kSteps * 100LL * line(n).size() * qsizetype(sizeof(QChar));
    // The shown window's own caches settle slowly: a little growth is theirs, not the lines'.
    EXPECT_LT(growth, fed / 4) << "grew " << growth << " bytes for " << fed << " bytes of lines";
    // The newest line is there, at the end, and in view; the oldest went.
    EXPECT_EQ(doc->lastBlock().previous().text(), line(n));
    EXPECT_EQ(doc->firstBlock().text(), line(n - ProgressController::kMaxDetailLines + 2));
    QScrollBar* bar = details->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());

    // The next save starts with empty details, still without history.
    progress.endSession(true);
    progress.setDetail(QString());
    progress.appendDetail(QStringLiteral("1 - Copied: next"));
    EXPECT_EQ(details->toPlainText(), QStringLiteral("1 - Copied: next\n"));
    EXPECT_FALSE(doc->isUndoRedoEnabled());
    EXPECT_EQ(doc->availableUndoSteps(), 0);
}
