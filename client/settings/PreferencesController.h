#pragma once

#include "client/mixer/MIDIport.h"

#include <QColor>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
#include <QColorDialog>
class QComboBox;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QWidget;
class ControlSurface;
class ListController;
class QxConsoleController;
class QxSession;
class ServerImage;
class qxsSettingsController;
namespace Ui {
class PreferencesWindow;
}

// The preferences window: which qxserver to reach (local, or remote directly or through an SSH gateway)
// with favourite connections, whether to connect at launch and whether to start a local server when none
// answers; the queue's row colours, history rows and shown properties; the script window's flag; the
// server log's line count; the MIDI control surface; and the door to the server settings sheet. Every
// choice is stored at once; Apply also empties the mirror and starts the session again. The MIDI set-up
// is stored by its own Apply, which reloads the window and so restarts the surface; the controller owns
// that surface.
class PreferencesController : public QObject {
    Q_OBJECT
public:
    explicit PreferencesController(QObject* parent = nullptr);
    ~PreferencesController() override;

    // Outlets.
    QWidget* PrefWindow = nullptr;
    QxConsoleController* consoleController = nullptr;
    QxSession* session = nullptr;
    ServerImage* image = nullptr;
    ListController* listController = nullptr;
    // The server settings sheet's controller; its sheet is a child of this window.
    QPointer<qxsSettingsController> settingsController;

    // Controls made beside the interface file's.
    QComboBox* Favs = nullptr;
    QLineEdit* favName = nullptr;
    QPushButton* addFavButton = nullptr;
    QCheckBox *showAlbumCheck = nullptr, *showIntroCheck = nullptr, *showOwnerCheck = nullptr,
              *showTagCheck = nullptr, *showTypeCheck = nullptr, *showTargetCheck = nullptr;
    QSpinBox* histStepper = nullptr;
    QLineEdit* historyCount = nullptr;
    QLineEdit *hColorField = nullptr, *pColorField = nullptr, *sColorField = nullptr, *uColorField = nullptr;
    QPushButton* colorButtons[8] = {};
    QCheckBox* showScriptCheck = nullptr;
    QSpinBox* serverLogCount = nullptr;
    QLineEdit* serverLogField = nullptr;
    // MIDI: the surface type (item 0 no surface, item 1 the control surface), the sources and
    // destinations, the channel.
    QComboBox* MIDITypePopup = nullptr;
    QTableWidget *MIDIinPorts = nullptr, *MIDIoutPorts = nullptr;
    QSpinBox* MIDIChanStepper = nullptr;
    QLineEdit* MIDIChanField = nullptr;
    QPushButton *MIDIApplyButton = nullptr, *MIDIRefreshButton = nullptr;
    QList<MIDIEndpoint> MIDIinList, MIDIoutList;
    // The running control surface, when any.
    ControlSurface* surface() const { return surfaceController.get(); }
    QColorDialog* colorPanel() const { return m_colorPanel; }
    qint32 colorTag = 0;
    QList<QVariantMap> favsList;

    // The keys of the eight row colours, by colour tag.
    static const QStringList kColorKeys;
    // The sample colour of a tag (text colour for even tags, background for odd ones).
    QColor sampleColor(int tag) const;
    // Empties the mirror before a new session starts (set by the application when there is a mirror).
    std::function<void()> emptyImage;

    void loadInterface();
    void awakeFromNib();
    Ui::PreferencesWindow* interface() const { return ui.get(); }
    // The alert that refuses a port outside its range, while there is one (tests press its button).
    QMessageBox* portAlert() const { return m_portAlert; }

    // Loads every key into the window.
    void RefreshPrefSettings();
    // The first stored favourite with the same connection values, or none.
    std::optional<QVariantMap> getFavObjectLike(const QVariantMap& candidate) const;
    // Ends the current surface; for type 1 with both ids non-zero starts a new one.
    void restartMIDIWithType(int type, qint16 channel, qint32 inID, qint32 outID);
    // Shows, hides, enables and disables the MIDI controls for the type and the selections.
    void checkMIDIApplyEnable();

public slots:
    // Stores the connection choices; refuses, storing nothing, when a port field holds no port: the
    // server port 1 to 65535, the SSH and local tunnel ports 0 to 65535. False when refused.
    bool autoApplyAction();
    // Stores the connection choices, empties the mirror and starts the session again.
    void ApplyChangesAction();
    void runQxServerAction();
    void showScriptAction();
    void serverLogCountAction();
    void ChangeShowProperties();
    void ChangeHistoryCount();
    void setColorsAction(int tag);
    void colorPickCallback(const QColor& color);
    void favsAction(int index);
    void addFavAction();
    void controlTextDidChange(const QObject* sender = nullptr);
    void qxsConfigAction();
    void qxsConfigCloseAction();
    // Rescans the MIDI endpoints and reloads both tables.
    void RefreshMIDIAction();
    // Stores "MIDIin", "MIDIout", "MIDIChan" and "MIDIType", then reloads the window.
    void ApplyMIDIAction();
    void ChangeMIDIChan();
    void SelectedMIDIType();

private:
    // Shows the port alert with the rule the field breaks; the field gets the focus when it closes.
    void refusePort(QLineEdit* field, const QString& rule);

    void buildDisplayControls();
    void buildMIDIControls();
    void loadMIDISettings();
    void setSample(int tag, const QColor& color);
    QLineEdit* sampleField(int tag) const;
    std::array<QCheckBox*, 6> shownPropertyChecks() const;
    void storeFavorites();
    // The connection fields a favourite keeps, by key, and the favourite they make with the name field.
    std::array<std::pair<QString, QLineEdit*>, 6> favFields() const;
    QVariantMap favRecord() const;

    std::unique_ptr<Ui::PreferencesWindow> ui;
    QPointer<QColorDialog> m_colorPanel;
    QPointer<QMessageBox> m_favAlert;
    bool m_typingName = false;
    QPointer<QMessageBox> m_portAlert;
    QPointer<QLineEdit> m_portField;
    std::unique_ptr<ControlSurface> surfaceController;
};
