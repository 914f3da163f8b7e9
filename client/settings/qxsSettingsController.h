#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QVariantMap>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDialog;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QxSession;
class ServerImage;
namespace qx {
struct Notification;
}

// A table model whose rows, cells and edits come from its owner: the settings sheet has seven tables,
// each with a model of its own made from these functions.
// The locations table: Return, Tab and Backtab end an edit without moving to another cell.
class locTableView : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;

protected:
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
};

class SettingsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Functions {
        std::function<int()> rows;
        std::function<QVariant(int row, int column, int role)> data;
        std::function<bool(int row, int column, const QVariant& value, int role)> setData;
        std::function<Qt::ItemFlags(int row, int column)> flags;
    };
    SettingsTableModel(QStringList columns, Functions f, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The identifier of a column.
    QString columnId(int column) const { return m_columns.value(column); }
    void reload();

private:
    QStringList m_columns;
    Functions m_f;
};

// The editor of qxserver's own settings: defaults and system switches, automation, the library database
// and locations, VoIP lines with their touch-tone macros, input groups and output groups. The settings
// are the mirror's metadata of UID 0; every change goes to the server as commands, one "set" per key and
// a store command per tab. Shown as a window-modal sheet on the preferences window.
class qxsSettingsController : public QObject {
    Q_OBJECT
public:
    explicit qxsSettingsController(QObject* parent = nullptr);
    ~qxsSettingsController() override;

    // Outlets.
    QxSession* session = nullptr;
    ServerImage* image = nullptr;

    // Builds the sheet on `parent` (the preferences window) and runs awakeFromNib.
    void loadInterface(QWidget* parent);
    void awakeFromNib();
    // The sheet is this controller's: it goes with the controller. Being a child of the preferences
    // window, it also goes when that window goes first; the pointer then reads null.
    QPointer<QDialog> qxsSettings;
    QTabWidget* mainTabView = nullptr;

    // Lists (absent: none).
    std::optional<QList<QVariantMap>> locArray;
    std::optional<QVariantMap> voipComDict;
    std::optional<QList<QVariantMap>> devList, inList, inMap, outList, outMM;
    std::optional<QStringList> outChanNames;

    // General tab.
    QLineEdit* defSegField = nullptr;
    QDoubleSpinBox* defSegStepper = nullptr;
    QLineEdit* defRecDirectory = nullptr;
    QCheckBox *defBusMain = nullptr, *defBusAlt = nullptr, *defBusMon = nullptr;
    QCheckBox *autoShutdown = nullptr, *passThrough = nullptr;
    QLineEdit *cueMMCID = nullptr, *muteAMMCID = nullptr, *muteBMMCID = nullptr, *muteCMMCID = nullptr;
    QSpinBox *cueMMCstepper = nullptr, *muteAMMCstepper = nullptr, *muteBMMCstepper = nullptr,
             *muteCMMCstepper = nullptr;
    // Automation tab.
    QLineEdit* autothreshField = nullptr;
    QSpinBox* autothreshStepper = nullptr;
    QCheckBox *liveFill = nullptr, *liveInsert = nullptr, *liveRun = nullptr, *liveReorder = nullptr;
    QRadioButton* startupMode[2] = {nullptr, nullptr};
    QLineEdit* liveTimeoutField = nullptr;
    QSpinBox* liveTimeoutStepper = nullptr;
    // Database tab.
    QLineEdit *dbServer = nullptr, *dbName = nullptr, *dbUser = nullptr, *dbPassword = nullptr,
              *dbPort = nullptr, *dbPrefix = nullptr, *dbTimeout = nullptr;
    QLabel* serverLabel = nullptr;
    QPushButton* dbInit = nullptr;
    QComboBox* dbType = nullptr;
    QCheckBox* dbMarkMissing = nullptr;
    QTableView* dbLocation = nullptr;
    QPushButton *dbLocNew = nullptr, *dbLocRename = nullptr;
    // VoIP tab.
    // Also set by a deferred call, which may come after the sheet went.
    QPointer<QLabel> voipStatus;
    QLineEdit *voipServer = nullptr, *voipUser = nullptr, *voipPW = nullptr, *voipRegUser = nullptr,
              *voipRegPW = nullptr, *voipRetry = nullptr, *voipRegister = nullptr, *voipEnable = nullptr,
              *voipXfer = nullptr, *voipContExt = nullptr;
    QComboBox* voipFeed = nullptr;
    QSlider *voipFeedLevel = nullptr, *voipBusLevel = nullptr;
    QCheckBox *voipBusMain = nullptr, *voipBusAlt = nullptr, *voipBusMon = nullptr, *voipBusCue = nullptr;
    QTableView* voipCommands = nullptr;
    // Input groups tab.
    QTableView *inGroups = nullptr, *inMapping = nullptr;
    QComboBox* inDevList = nullptr;
    QCheckBox *inDefBusMain = nullptr, *inDefBusAlt = nullptr, *inDefBusMon = nullptr, *inMuteA = nullptr,
              *inMuteB = nullptr, *inMuteC = nullptr, *inCtlAhead = nullptr, *inCtlBack = nullptr,
              *inCtlVol = nullptr, *inCtlPos = nullptr;
    QLineEdit* inMMCID = nullptr;
    QSpinBox* inMMCstepper = nullptr;
    QPushButton* inDeleteButton = nullptr;
    QLineEdit* inRename = nullptr;
    // Output groups tab.
    QTableView *outGroups = nullptr, *outMapping = nullptr, *outMixMinus = nullptr;
    QComboBox* outDevList = nullptr;
    QCheckBox* outMasterCheck = nullptr;
    QSlider *outAMute = nullptr, *outBMute = nullptr, *outCMute = nullptr, *outCueMute = nullptr;
    QPushButton* outDeleteButton = nullptr;
    QLineEdit* outRename = nullptr;
    QPushButton* fxButton = nullptr;

    // Save buttons.
    QPushButton *generalSave = nullptr, *automationSave = nullptr, *dbSave = nullptr, *voipSave = nullptr,
                *inSave = nullptr, *outSave = nullptr, *inNew = nullptr, *outNew = nullptr;

    SettingsTableModel *locModel = nullptr, *voipModel = nullptr, *inGroupsModel = nullptr,
                       *inMapModel = nullptr, *outGroupsModel = nullptr, *outMapModel = nullptr,
                       *outMMModel = nullptr;

    // The number of mix-bus channels the output map offers (four stereo buses).
    static constexpr int kMixBusChannels = 8;
    // The touch-tone keys by macro-table row.
    static const QStringList kMacroKeys;

    // The level sliders' values (the slider shows them; the value keeps its single precision).
    float feedLevel() const { return m_feedLevel; }
    float busLevel() const { return m_busLevel; }
    void setFeedLevel(float p);
    void setBusLevel(float p);

    // The alert of the last deletion refused or database answer, while shown (tests close it).
    QMessageBox* alert() const { return m_alert; }

public slots:
    void RefreshSettings();
    void generalRefresh(const QVariantMap& settings);
    void automationRefresh(const QVariantMap& settings);
    void dbRefresh(const QVariantMap& settings);
    void dbLocRefresh(const std::optional<QVariantMap>& settings);
    void voipRefresh(const QVariantMap& settings);
    void inRefresh();
    void outRefresh();
    void refreshInSettings();
    void refreshOutSettings();
    void inDevAction();
    void outDevAction();
    void outMMrefresh();

    void generalSaveAction();
    void automationSaveAction();
    void dbSaveAction();
    void dbInitAction();
    void dbLocNewAction();
    void dbLocRenameAction();
    void voipSaveAction();
    void inSaveAction();
    void inGrpNewAction();
    void inGrpDeleteAction();
    void outSaveAction();
    void outGrpNewAction();
    void outGrpDeleteAction();
    void outFxAction();

    void refreshVOIPStatus();
    void checkStatReply(const qx::Notification& n);

private:
    void buildGeneral(QTabWidget* tabs);
    void buildAutomation(QTabWidget* tabs);
    void buildDatabase(QTabWidget* tabs);
    void buildVoip(QTabWidget* tabs);
    void buildInputs(QTabWidget* tabs);
    void buildOutputs(QTabWidget* tabs);
    void makeModels();

    // The one-blank form (general tab) and the two-blank form (the other tabs).
    void sendSet(const QString& key, const QString& value);
    void sendSet2(const QString& key, const QString& value);
    void send(const QString& command);
    void showAlert(int icon, const QString& text, const QString& info, std::function<void()> afterwards = {});

    int selectedRow(QTableView* table) const;
    // The selected row of a group table when the list has it, else -1.
    int selectedGroup(QTableView* groups, const std::optional<QList<QVariantMap>>& list) const;
    // After a save or deletion: the server stores the groups, the tab reloads them and selects `selected`.
    void inputsSaved(const QString& selected);
    void outputsSaved(const QString& selected);
    void selectGroup(QTableView* groups, QPushButton* deleteButton,
                     const std::optional<QList<QVariantMap>>& list, const QString& name);
    void applyDbLayout(const QString& title, const QVariantMap& settings);

    float m_feedLevel = 0, m_busLevel = 0;
    QPointer<QMessageBox> m_alert;
    std::function<void()> m_afterAlert;
};
