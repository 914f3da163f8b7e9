#pragma once

#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "client/core/ServerImage.h"

class QMimeData;

// The owner of a player-strip container: clicks on its empty part and the loading of dropped items.
class MixerBaseDelegate {
public:
    virtual ~MixerBaseDelegate() = default;
    virtual void singleClickAction(QWidget* sender) = 0;
    virtual void doubleClickAction(QWidget* sender) = 0;
    // Loads `url` into player `player`; false refuses the drop.
    virtual bool loadPlayer(int player, const QString& url) = 0;
    // A drag over the container was refused for a reason the operator should read (a console line).
    virtual void dropRefused(const QString& why) { (void)why; }
};

// The container of the player strips: slots 64 points wide, slot k for player k, over which a single
// item (a file, or a row of the item-row format) is dropped to load it into that player.
class MixerBaseView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSlotWidth = 64;

    explicit MixerBaseView(QWidget* parent = nullptr);

    void setDelegate(MixerBaseDelegate* delegate) { m_delegate = delegate; }
    void setImage(ServerImage* image) { m_image = image; }

    // 0 at rest; the 1-based slot under a droppable drag.
    int dropPlayerNum() const { return m_dropPlayerNum; }
    // The address a drop of `mime` loads, or none: exactly one entry (counted from the file paths when
    // there are any, else from the item rows); a row gives "item:///ID" when its ID is not 0 and its
    // fingerprint is the server's library, else its "URL"; else the file URL of the first path. An
    // address that is not a single line is refused, since it would not stay one command. Lists of
    // unequal length are refused too (`why` gets the reason): their entries no longer say which row is
    // which.
    std::optional<QString> validateDrop(const QMimeData* mime, QString* why = nullptr) const;
    // The 1-based slot under a point of the view.
    static int slotAt(qreal x) { return int(x / kSlotWidth + 1); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void track(QDragMoveEvent* event, bool entering);
    void setDropSlot(int slot);

    MixerBaseDelegate* m_delegate = nullptr;
    QPointer<ServerImage> m_image;
    QPixmap dropHighlight;
    int m_dropPlayerNum = 0;
};

// The container of the recorder strips, 240 points wide, in which the mixer stacks them from the top.
class RecorderBaseView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 240;

    explicit RecorderBaseView(QWidget* parent = nullptr);

    using QWidget::resize;
    // A height other than the current one: width 240 and that height, origin kept; true. The current
    // height: nothing changes; false.
    bool resize(float height);
};
