#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <functional>

class QDrag;
class QMimeData;
class clickableView;

// What a clickable view tells its delegate. Every message has a default that does nothing (a drag
// then does not start).
class ClickDelegate {
public:
    virtual ~ClickDelegate() = default;
    virtual void singleClickAction(QWidget* sender) { (void)sender; }
    virtual void doubleClickAction(QWidget* sender) { (void)sender; }
    // Fills the drag data; true when something was written and the drag is to start.
    virtual bool fillPasteboard(QMimeData* pasteboard)
    {
        (void)pasteboard;
        return false;
    }
};

// The area of a strip that turns clicks and drags into messages to its delegate. The view counts
// clicks itself, so that the count runs on past two: a press within the double-click interval and
// near the last one raises the count, any other starts at 1. Count 1 gives singleClickAction, every
// higher count doubleClickAction (a triple click: single, double, double). A drag beyond the
// platform's start distance asks the delegate to fill the drag data and, when it does, drags a picture
// of the view. The delegate is not owned; it is dropped when its object dies.
class clickableView : public QWidget {
    Q_OBJECT
public:
    explicit clickableView(QWidget* parent = nullptr);

    // `delegateObject` must implement ClickDelegate (anything else is ignored).
    void setDelegate(QObject* delegateObject);
    ClickDelegate* delegate() const;

    // Runs a drag that the delegate filled (default: QDrag::exec with copy). Tests replace it.
    using DragRunner = std::function<void(QDrag*)>;
    void setDragRunner(DragRunner runner) { m_runDrag = std::move(runner); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void press(QMouseEvent* event);

    QPointer<QObject> m_delegate;
    DragRunner m_runDrag;
    QElapsedTimer m_lastPress;
    QPoint m_lastPressAt;
    QPoint m_dragFrom;
    int m_clickCount = 0;
    quint64 m_lastPressStamp = 0;
    bool m_pressed = false;
};

// The background picture of a strip: never takes a mouse event, so every click reaches the views
// beneath it.
class uiBacking : public QWidget {
    Q_OBJECT
public:
    explicit uiBacking(QWidget* parent = nullptr);
    void setImage(const QPixmap& pixmap);
    const QPixmap& image() const { return m_pixmap; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_pixmap;
};
