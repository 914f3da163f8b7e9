/*
 * Turns left-button presses and drags into delegate calls, and paints a strip's background
 * picture. Both press events end in press(), which records the position and time and calls the
 * delegate; mouseMoveEvent() measures from that position and may start a drag. m_pressed links the
 * two: a press sets it, a release or the start of a drag clears it.
 */
#include "client/widgets/clickableView.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>

clickableView::clickableView(QWidget* parent) : QWidget(parent)
{
    m_runDrag = [](QDrag* drag) { drag->exec(Qt::CopyAction); };
}

void clickableView::setDelegate(QObject* delegateObject)
{
    m_delegate = delegateObject;
}

ClickDelegate* clickableView::delegate() const
{
    // A cast across unrelated bases, hence dynamic_cast; null when the object is gone or does not
    // implement ClickDelegate.
    return m_delegate ? dynamic_cast<ClickDelegate*>(m_delegate.data()) : nullptr;
}

void clickableView::press(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint at = event->position().toPoint();
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const int distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
    // Time and distance run from the previous press, not the first: with an interval of 400 ms,
    // presses at 0, 300 and 600 ms on one spot count 1, 2, 3.
    const bool continues = m_clickCount > 0 && m_lastPress.isValid() && m_lastPress.elapsed() <= interval &&
                           (at - m_lastPressAt).manhattanLength() <= distance;
    m_clickCount = continues ? m_clickCount + 1 : 1;
    m_lastPress.start();
    m_lastPressAt = at;
    m_dragFrom = at;
    m_pressed = true;
    m_lastPressStamp = event->timestamp();
    // Called last, so events handled while the delegate runs find the press state complete.
    if (ClickDelegate* d = delegate()) {
        if (m_clickCount > 1)
            d->doubleClickAction(this);
        else
            d->singleClickAction(this);
    }
}

void clickableView::mousePressEvent(QMouseEvent* event)
{
    press(event);
}

// Depending on the platform the second press of a double click comes as a press followed by this
// event (same time stamp), or as this event alone; either way it is one press to our own count.
void clickableView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // m_pressed is checked too, because the stored stamp starts at 0 and could equal that of an
    // event before any press.
    if (m_pressed && event->timestamp() == m_lastPressStamp)
        return;
    press(event);
}

void clickableView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_pressed = false;
}

void clickableView::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton))
        return;
    if ((event->position().toPoint() - m_dragFrom).manhattanLength() < QApplication::startDragDistance())
        return;
    ClickDelegate* d = delegate();
    if (!d)
        return;
    auto* mime = new QMimeData;
    // After a refusal m_pressed stays set, so the next move beyond the distance asks again. The
    // data is still ours to delete here; setMimeData() below hands it to the drag.
    if (!d->fillPasteboard(mime)) {
        delete mime;
        return;
    }
    // Cleared before the drag runs, so that later moves of the same press cannot start a second
    // one.
    m_pressed = false;
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    QRect visible = visibleRegion().boundingRect();
    if (visible.isEmpty())
        visible = rect();
    drag->setPixmap(grab(visible));
    // Relative to the grabbed part: a pointer at (50, 80) with the visible area starting at (0,
    // 60) gives (50, 20).
    drag->setHotSpot(event->position().toPoint() - visible.topLeft());
    m_runDrag(drag);
    drag->deleteLater();
}

uiBacking::uiBacking(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void uiBacking::setImage(const QPixmap& pixmap)
{
    m_pixmap = pixmap;
    update();
}

void uiBacking::paintEvent(QPaintEvent*)
{
    if (m_pixmap.isNull())
        return;
    QPainter p(this);
    // Stretches the picture to the widget's size without keeping its proportions.
    p.drawPixmap(rect(), m_pixmap);
}
