#pragma once

// The effect-chain editor: one window over the chain the server runs on one bus of one item (a player's
// item, a recorder, an output group): bus selector, slot table, cue toggle, load meter, the chain-file
// sheet and, below, the parameter view of the selected slot's unit. The server holds the chains; the
// editor keeps only its last replies. Main thread only.

#include "client/core/FxListings.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QVariantMap>
#include <QWidget>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTabBar;
class QTableView;
class QTimer;
class QxSession;
class EffectsController;

namespace qx {
struct Notification;
}

// A slider over a float range [Min, Max].
class FloatSlider : public QSlider {
    Q_OBJECT
public:
    static constexpr int kSteps = 10000;
    explicit FloatSlider(QWidget* parent = nullptr);
    void setFloatRange(float min, float max);
    float floatValue() const;
    // Without signals.
    void setFloatValue(float v);
    float minimum() const { return m_min; }
    float maximum() const { return m_max; }

private:
    float m_min = 0, m_max = 1;
};

// A read-only level bar (continuous capacity) painted from Min to Max.
class LevelIndicator : public QWidget {
    Q_OBJECT
public:
    explicit LevelIndicator(QWidget* parent = nullptr);
    void setRange(double min, double max);
    void setValue(double v);
    double value() const { return m_value; }
    double minimum() const { return m_min; }
    double maximum() const { return m_max; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double m_min = 0, m_max = 1, m_value = 0;
};

// The view the parameter rows are placed in: y grows downwards from the top (as Qt's coordinates do).
class AUViewBase : public QWidget {
    Q_OBJECT
public:
    explicit AUViewBase(QWidget* parent = nullptr);
    // Removes every control; each goes with deleteLater, so a control whose own signal is being handled
    // lives until that handler has returned.
    void clearSubviews();
    // The controls placed now (those clearSubviews has not removed).
    QList<QWidget*> controls() const;
};

// The slot table's rows: "Slot", "Bypass", "AU" from the editor's slot rows. Edits are handed to the editor,
// which sends the command; the rows change only with the server's next slot reply.
class SlotTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit SlotTableModel(EffectsController* editor);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    void reset();
    void rowChanged(int row);

private:
    EffectsController* m_editor;
};

// The "AU" column's pop-up: the unit list; choosing an entry hands its index to the model (and so to the
// editor's command), nothing else.
class UnitPopupDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit UnitPopupDelegate(EffectsController* editor, QObject* parent = nullptr);
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    EffectsController* m_editor;
};

class EffectsController : public QObject {
    Q_OBJECT
public:
    explicit EffectsController(QObject* parent = nullptr);
    ~EffectsController() override;

    // Builds the window and the sheet, registers the observers, restores the frame, starts the poll.
    void awakeFromNib();

    // The AID of one slot of one chain: UID bits 0-19 and 28-31, bus in bits 20-23, slot in bits 24-27.
    static quint32 AID(quint32 uid, int bus, int slot);
    // A chain-file name as sent: ".fx" appended when it has no "." or more than five characters follow it.
    static QString chainFileName(const QString& name);
    // Whether a typed chain-file name stays inside the effect folder: not empty, no "/", no leading ".", one
    // line.
    static bool isChainFileNameAllowed(const QString& name);
    // The label of a parameter unit code; none for a custom unit (26).
    static std::optional<QString> unitNameForID(quint32 code);

    // Outlets ------------------------------------------------------------------------------------------
    QxSession* session = nullptr;
    QPointer<QWidget> window;
    QTableView* slotsTable = nullptr;
    QListWidget* fileTable = nullptr;
    QPushButton* cueButton = nullptr;
    QPushButton* loadButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;
    QLineEdit* fileNameField = nullptr;
    QTabBar* Bus = nullptr;
    QProgressBar* loadMeter = nullptr;
    AUViewBase* AUView = nullptr;
    QScrollArea* auScroll = nullptr;
    QDialog* panel = nullptr;
    QTimer* syncTimer = nullptr;
    SlotTableModel* slotModel = nullptr;
    UnitPopupDelegate* unitDelegate = nullptr;

    // State ---------------------------------------------------------------------------------------------
    QList<qx::FxRow> fxList;
    std::optional<QList<qx::FxRow>> fxSlots;
    QStringList fxFiles;
    QHash<QObject*, QString> auControls;
    QMap<QString, LevelIndicator*> auRealTime;
    std::optional<QStringList> presets;
    QComboBox* presetButton = nullptr;
    quint32 uid = 0;
    quint32 aid = 0;
    qint32 player = -1;
    qint32 bus = -1;
    quint32 selRev = 0;
    QString selMfg, selSub;
    qint32 selected = -1;

    // Window operations ----------------------------------------------------------------------------------
    void loadSlotsForItemOnMain(const QVariantMap& info);
    void fxslotsReplyOnMain(const QVariantMap& info);
    void syncEvent();
    void busAction(int segment);
    void cueAction(bool on);
    void loadAction();
    void saveAction();
    void okAction();
    void cancelAction();
    void clearCueButtonState();
    void updateOKButton();
    void didEndSheet(int returnCode);
    void fileSelectionChanged(int row);
    // The window's close: leaves the item; always allowed.
    bool windowShouldClose();
    void tableViewSelectionDidChange();
    void setSlotValue(int column, int row, const QVariant& value);
    // Notices.
    void fxSlotsChange(const qx::Notification& n);
    void fxCueChange(const qx::Notification& n);
    void loadMeterChange(const qx::Notification& n);
    void itemUnloaded(const qx::Notification& n);
    void clear();

    // Parameter view ---------------------------------------------------------------------------------------
    void updateAUView();
    void loadAUView(const std::optional<QMap<QString, qx::FxRow>>& params);
    void populateAUView(const QMap<QString, qx::FxRow>& params);
    void placeControlsForParameterKey(const QString& id, const QMap<QString, qx::FxRow>& params, int& y);
    void syncAUView(const QMap<QString, qx::FxRow>& params, const QStringList& ids);
    void controlAction(QObject* control);
    void controlTextDidEndEditing(QLineEdit* field);
    void presetAction(int index);
    void fxParamChange(const qx::Notification& n);

    // The property that holds the text a value field shows after its last value from the view (the server's,
    // or the operator's once sent). Editing that ends on the same text has nothing to send.
    static const char* const kShownText;

    // The command a slot reply must answer to be applied: "fxslots U b".
    QString currentSlotsCommand() const;
    quint32 identity() const;

private:
    enum class Sheet { None, Load, Save };
    bool connected() const;
    void leaveItem();
    // Turns the editor's cue off at the server when it is on.
    void cueOff();
    // Forgets the chain's slots and the selected slot.
    void dropChain();
    void dropSlots();
    // Shows a parameter's value on each of its controls but `except`; sends a value for a parameter.
    void showParam(const QString& id, float v, const QObject* except = nullptr);
    void sendParam(const QString& id, float v);
    bool blocking(const QString& command, QString* reply);
    void notified(const QString& command);

    // Where a row's controls go, left to right after the name: wide enough for every number the shown unit's
    // rows write ("%5f", in the small font) and for its unit labels.
    struct RowColumns {
        int min = 135, number = 40, slider = 180, max = 310, field = 355, fieldWidth = 40, unit = 400,
            unitWidth = 40, width = 440;
    };
    // The columns for these parameters; without any, for the widest numbers a unit commonly has.
    static RowColumns rowColumns(const QMap<QString, qx::FxRow>& params);

    Sheet m_context = Sheet::None;
    RowColumns m_columns;
    QMap<QString, qx::FxRow> m_params; // the listing the view shows
    QStringList m_meterOrder;          // meter IDs in ascending order
    quint32 m_shownAid = 0;            // the AID whose listing and watch the view holds, 0 none
};
