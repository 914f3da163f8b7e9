#pragma once

// The recorder strip: one recorder of the server in the mixer's recorder pane: name and type, source,
// status, elapsed and remaining time, a two-channel meter, the gain fader, record, stop, close, effects
// and the set-up pane that unfolds below it (64 points folded, 340 unfolded), all laid out to the width of
// the mixer's recorder container. It reads the recorder's record in the mirror under the mirror's lock and
// sends through the session. Main thread only.

#include "client/core/qxItem.h"
#include "client/widgets/StripInterfaces.h"

#include <QObject>
#include <QPixmap>
#include <QPointer>

class QLabel;
class QSlider;
class QToolButton;
class QWidget;
class RecorderMetaController;
class VUView;
class clickableView;
class uiBacking;
namespace qx {
struct Notification;
}

class RecorderController : public QObject, public RecorderStrip {
    Q_OBJECT
public:
    static constexpr int kFoldedHeight = 64;
    static constexpr int kUnfoldedHeight = 340;

    explicit RecorderController(QObject* parent = nullptr);
    ~RecorderController() override;

    // Registers the "Recorder" strip interface, which the mixer's recorder pane makes strips from.
    static void registerInterface();

    // Builds the strip's view and the set-up pane, observes the notifications.
    void awakeFromNib();

    // RecorderStrip.
    void setUID(quint32 uid) override;
    float setPosition(float y) override;
    void setImage(ServerImage* image) override;
    void setSession(QxSession* session) override;
    void sync() override;
    void preClose() override;

    Q_INVOKABLE void updateGainUI(const QVariant& gain);
    void counterEvent();
    void metaUpdate(const qx::Notification& n);
    void gainUpdate(const qx::Notification& n);
    void vuUpdate(const qx::Notification& n);
    void startAction();
    void stopAction();
    void unloadAction();
    void faderAction();
    void fxAction();
    void setupAction();

    // The name of the image a button shows now ("RecOn", "RecOff", "StopOn", "StopOff", "Unload", "Locked";
    // empty before any).
    QString recImage() const { return m_recImage; }
    QString stopImage() const { return m_stopImage; }
    QString unloadImage() const { return m_unloadImage; }
    quint32 identity() const;

    // Outlets.
    RecorderMetaController* metaController = nullptr;
    QPointer<clickableView> theView;
    uiBacking* backing = nullptr;
    VUView* vuMeters = nullptr;
    QLabel *posTime = nullptr, *remTime = nullptr, *title = nullptr, *source = nullptr, *status = nullptr;
    QSlider* fader = nullptr;
    QToolButton *fxButton = nullptr, *start = nullptr, *stop = nullptr, *unload = nullptr, *setup = nullptr;
    QWidget* controls = nullptr; // the folded strip's controls, above the set-up pane
    QxSession* session = nullptr;
    ServerImage* image = nullptr;

    quint32 ourUID = 0;
    qxItemPtr ourItem;
    float lastDur = 0;
    float lastCurTime = 0;

private:
    void send(const QString& command);
    void showRec(const QString& name);
    void showStop(const QString& name);
    void showUnload(const QString& name);
    QPixmap pixmap(const QString& name) const;

    QString m_recImage, m_stopImage, m_unloadImage;
};
