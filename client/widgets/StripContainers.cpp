/*
 * Lets the mixer background take a drag of a single item onto a player slot and passes clicks to
 * its delegate; the recorder background gets a fixed width and a settable height. Drag enter and
 * move both go through track(), which validates the data and keeps the slot under the pointer in
 * m_dropPlayerNum, counted from 1 with 0 for none. paintEvent() places the highlight by that
 * number and dropEvent() loads the player it names, so a drop depends on the tracking before it.
 */
#include "client/widgets/StripContainers.h"

#include "client/core/QxPasteboard.h"
#include "client/core/ServerImage.h"
#include "client/widgets/NamedImages.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <functional>

namespace {
bool isOneLine(const QString& s)
{
    return !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\r')) && !s.contains(QChar(0));
}
} // namespace

MixerBaseView::MixerBaseView(QWidget* parent) : QWidget(parent)
{
    setAcceptDrops(true);
    dropHighlight = qx::namedImage(QStringLiteral("PlayerHighlight"));
}

std::optional<QString> MixerBaseView::validateDrop(const QMimeData* mime, QString* why) const
{
    if (!mime)
        return std::nullopt;
    const qx::PasteboardRows rows = qx::readPasteboard(mime);
    {
        // Absent lists (-1) are left out, but a present empty one counts: files 1 and UIDs 1 pass
        // without data, files 1 and UIDs 0 do not.
        QList<qsizetype> lengths;
        for (const qsizetype n :
             {rows.filenames ? rows.filenames->size() : qsizetype(-1),
              rows.data ? rows.data->size() : qsizetype(-1), rows.uids ? rows.uids->size() : qsizetype(-1)})
            if (n >= 0)
                lengths.append(n);
        if (std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end()) {
            if (why)
                *why =
                    QStringLiteral("A drop on the mixer was refused: its lists of files (%1), items (%2) and "
                                   "UIDs (%3) differ in length.")
                        .arg(rows.filenames ? rows.filenames->size() : 0)
                        .arg(rows.data ? rows.data->size() : 0)
                        .arg(rows.uids ? rows.uids->size() : 0);
            return std::nullopt;
        }
    }
    // UIDs alone give a count of 0 and are refused.
    const qsizetype count = rows.filenames ? rows.filenames->size() : (rows.data ? rows.data->size() : 0);
    if (count != 1)
        return std::nullopt;
    std::optional<QString> answer;
    if (rows.data && !rows.data->isEmpty()) {
        const QVariantMap& row = rows.data->first();
        bool ok = false;
        const qlonglong id = row.value(QStringLiteral("ID")).toString().trimmed().toLongLong(&ok);
        if (ok && id != 0 && m_image && m_image->getDBFingerprint() != 0 &&
            m_image->isLibraryEquivelent(row.value(QStringLiteral("Fingerprint"))))
            answer = QStringLiteral("item:///") + row.value(QStringLiteral("ID")).toString().trimmed();
        else if (row.contains(QStringLiteral("URL")))
            answer = row.value(QStringLiteral("URL")).toString();
    }
    if (!answer && rows.filenames && !rows.filenames->isEmpty() && !rows.filenames->first().isEmpty())
        answer = qx::fileURLForPath(rows.filenames->first());
    if (answer && !isOneLine(*answer))
        return std::nullopt;
    return answer;
}

void MixerBaseView::setDropSlot(int slot)
{
    // Move events keep coming while the pointer stays within a slot, so the view is repainted just
    // when the slot changes.
    if (slot != m_dropPlayerNum) {
        m_dropPlayerNum = slot;
        repaint();
    }
}

void MixerBaseView::track(QDragMoveEvent* event, bool entering)
{
    QString why;
    if (!(event->possibleActions() & Qt::CopyAction) || !validateDrop(event->mimeData(), &why)) {
        // Said once per drag, as it enters.
        if (entering && !why.isEmpty() && m_delegate)
            m_delegate->dropRefused(why);
        setDropSlot(0);
        event->ignore();
        return;
    }
    setDropSlot(slotAt(event->position().x()));
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void MixerBaseView::dragEnterEvent(QDragEnterEvent* event)
{
    track(event, true);
}

void MixerBaseView::dragMoveEvent(QDragMoveEvent* event)
{
    track(event, false);
}

void MixerBaseView::dragLeaveEvent(QDragLeaveEvent*)
{
    m_dropPlayerNum = 0;
    repaint();
}

void MixerBaseView::dropEvent(QDropEvent* event)
{
    const int slot = m_dropPlayerNum;
    bool ok = false;
    if (slot > 0 && (event->possibleActions() & Qt::CopyAction)) {
        // Slots count from 1 and the delegate's players from 0: slot 3 loads player 2.
        if (const auto url = validateDrop(event->mimeData()))
            ok = m_delegate && m_delegate->loadPlayer(slot - 1, *url);
    }
    m_dropPlayerNum = 0;
    repaint();
    if (ok) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void MixerBaseView::paintEvent(QPaintEvent*)
{
    if (m_dropPlayerNum < 1 || dropHighlight.isNull())
        return;
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Slot 3 starts at twice kSlotWidth. The image is aligned to the bottom, so in a view 300 high
    // a 400-pixel image starts at -100 and loses its top.
    p.drawPixmap(QPointF((m_dropPlayerNum - 1) * kSlotWidth, height() - dropHighlight.height()), dropHighlight);
}

void MixerBaseView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && m_delegate)
        m_delegate->singleClickAction(this);
}

void MixerBaseView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt delivers an ordinary press before the double click, so the delegate has already had
    // singleClickAction() for the first click.
    if (event->button() == Qt::LeftButton && m_delegate)
        m_delegate->doubleClickAction(this);
}

RecorderBaseView::RecorderBaseView(QWidget* parent) : QWidget(parent) {}

bool RecorderBaseView::resize(float h)
{
    // Rounded to whole pixels, so at a height of 300 a request for 299.6 changes nothing and
    // returns false.
    const int target = int(std::lround(h));
    if (height() == target)
        return false;
    setGeometry(x(), y(), kWidth, target);
    return true;
}
