#pragma once

// The broadcast-delay window: the server's audio destinations with their delays, a check set of the
// destinations to delay, the delay switched on for all checked destinations at once, single destinations
// switched while it is on, and the dump that sets every delay to zero. The server holds the delays; the
// window keeps the last report and its check set. Main thread only.

#include <QAbstractTableModel>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class QWidget;
class QxSession;
class DelayController;

class DelayTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit DelayTableModel(DelayController* owner);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    void reload();

private:
    DelayController* m_owner;
};

class DelayController : public QObject {
    Q_OBJECT
public:
    explicit DelayController(QObject* parent = nullptr);
    ~DelayController() override;

    // Builds the window, sets the tool tips, registers the observers and restores the frame.
    void awakeFromNib();

    // Table data source: the text of a column ("Enable", "Name", "Delay") for a row.
    QString objectValue(const QString& column, int row) const;
    // An edit of the "Enable" column: toggles the row's check.
    void setObjectValue(const QString& column, int row);

    void onAction();
    void dumpAction();
    void updateDelay(const QVariantMap& userInfo, bool hasUserInfo = true);
    void clearAll();
    void setDelay(const QString& delay, const QVariantMap& record);
    void setUIOn();
    void setUIOff();
    // True while the on button shows the "on" light.
    bool isOn() const { return m_showsOn; }

    QList<QVariantMap> destDataList;
    QVariantMap selList;
    QIcon onImage, offImage;
    QLineEdit* delayField = nullptr;
    QSpinBox* stepper = nullptr;
    QTableView* destList = nullptr;
    QPushButton* dumpButton = nullptr;
    QPushButton* onButton = nullptr;
    QxSession* session = nullptr;
    QPointer<QWidget> window;
    DelayTableModel* model = nullptr;

private:
    void send(const QString& command);
    bool isChecked(const QString& id) const;
    bool m_showsOn = false;
    QString dumpReplyName() const;
    void dumpReplied();
    bool m_delaySetSinceDump = false; // a "setdly" has gone out since the last "dump" was sent
    bool m_dumpOwed = false;          // a Dump refused while a dump awaited its reply, with a delay set since
};
