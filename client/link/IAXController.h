#pragma once

// The IAX link window: the operator's ear and voice at a remote desk. It places an IAX2 call to the server
// (through a tunnel on the control port, or directly to an IAX2 host), plays the server's programme and cue
// on local devices, sends the local input and talkback, and shows four level meters.
//
// The call itself runs on the IAXLink's threads; this controller lives on the main thread, builds the audio
// sessions from the device and channel menus, and shows the call's state. RtAudio tells of no device
// changes, so a 1 s rescan stands in: a changed device list rebuilds the menus, and a session whose stream
// stopped by itself (its device or server went away) ends the call and falls back to the defaults.

#include "client/link/IAXLink.h"
#include "client/link/LinkFormats.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QWidget;
class QxSession;
class ServerImage;
class VUView;
struct AudioSessionRecord;
struct AudioDeviceEntry;

namespace Ui {
class IAXWindow;
}

class IAXController : public QObject {
    Q_OBJECT
public:
    explicit IAXController(QObject* parent = nullptr);
    ~IAXController() override;

    // Outlets.
    QxSession* session = nullptr;
    ServerImage* image = nullptr;
    QWidget* window = nullptr;
    QLabel* statusField = nullptr;
    // Under the status: why the link is idle when something the operator asked for did not happen (hidden
    // when there is nothing to say).
    QLabel* reasonField = nullptr;
    QLineEdit *serverField = nullptr, *userField = nullptr, *pwField = nullptr;
    QComboBox* formatPopup = nullptr;
    QPushButton* connectButton = nullptr;
    QRadioButton *viaServerRadio = nullptr, *directRadio = nullptr;
    QComboBox *inDevPopup = nullptr, *outDevPopup = nullptr;
    QComboBox *inLeftPopup = nullptr, *inRightPopup = nullptr, *outLeftPopup = nullptr, *outRightPopup = nullptr;
    QComboBox *tbDevPopup = nullptr, *cueDevPopup = nullptr, *tbChanPopup = nullptr, *cueChanPopup = nullptr;
    QCheckBox *auxAudioCheck = nullptr, *tbPTTCheck = nullptr, *cueMuteCheck = nullptr;
    QPushButton* tbButton = nullptr;
    QPushButton* showSettings = nullptr;
    VUView *sendMeters = nullptr, *recvMeters = nullptr, *tbMeters = nullptr, *cueMeters = nullptr;

    // Makes the window from its interface file and wires the outlets above.
    void loadInterface();
    void awakeFromNib();

    // Menus and defaults.
    void refreshAudioDevicesMenus();
    void setAudioSystemDefault();
    void inDefault();
    void outDefault();
    void tbDefault();
    void cueDefault();
    // Items "1" to "n" with data 0 to n - 1.
    static void rebuildChannelMenu(QComboBox* menu, int channels);

    // Audio.
    void setupMainAudio();
    void setupAuxAudio();
    void teardownMainAudio();
    void teardownAuxAudio();
    AudioSessionRecord* mainSession() const { return audioSession; }
    AudioSessionRecord* auxSession() const { return aux_audioSession; }
    qxlink::IAXLink& link() { return m_link; }
    uint16_t iaxPortNumber() const { return m_iaxPortNumber; }
    bool talkbackOn() const { return m_link.talkback(); }

    // Window events (also called by tests).
    void windowDidBecomeKey();
    void windowWillClose();
    // One meter tick and one device rescan.
    void vuEvent();
    void deviceRescan();

    // The device list the menus come from; tests replace it.
    using DeviceLister = std::function<std::vector<AudioDeviceEntry>()>;
    void setDeviceLister(DeviceLister lister);

public slots:
    void connectAction();
    void formatAction();
    void inDevAction();
    void outDevAction();
    void tbDevAction();
    void cueDevAction();
    void inLeftAction();
    void inRightAction();
    void outLeftAction();
    void outRightAction();
    void tbChanAction();
    void cueChanAction();
    void auxAudioCheckAction();
    void tbPTTCheckAction();
    void tbCueMuteAction();
    void showSettingsAction();
    void tbEnable();
    void tbDisable();

signals:
    // A line for the console (why a call ended, a device that could not be opened).
    void consoleMessage(const QString& text);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void statusChanged(qxlink::IAXLink::Status status, const QString& why);
    void status_connecting();
    void status_connected();
    void status_disconnected();
    void setCallControlsEnabled(bool enabled);
    // Shows why nothing happened (empty: hides the line).
    void showReason(const QString& text);
    // A Connect that cannot be served: says why in the window and the console.
    void refuseConnect(const QString& why);
    bool takeDefault(QComboBox* device, uint32_t id, QComboBox* left, QComboBox* right);
    void fillDeviceMenu(QComboBox* menu, const std::vector<AudioDeviceEntry>& list, bool input, uint32_t minChannels,
                        AudioSessionRecord* inUse, bool* changed);
    void readMeter(AudioSessionRecord* s, bool input, int channels, std::vector<float>& buffer, float* sum,
                   float* peak, uint32_t* frames);

    std::unique_ptr<Ui::IAXWindow> m_ui;
    std::unique_ptr<QWidget> m_window;
    qxlink::IAXLink m_link;
    AudioSessionRecord* audioSession = nullptr;
    AudioSessionRecord* aux_audioSession = nullptr;
    QTimer* vuTimer = nullptr;
    QTimer* m_rescanTimer = nullptr;
    bool inRun = false;
    bool initialized = false;
    uint16_t m_iaxPortNumber = 0;
    qxlink::CallFormat m_format;
    std::vector<float> m_meterBuffer;
    DeviceLister m_lister;
    std::vector<std::pair<uint32_t, uint64_t>> m_lastList; // id and channel counts of the last scan
};
