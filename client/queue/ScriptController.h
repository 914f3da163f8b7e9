#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

class QAbstractTableModel;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QWidget;
class QxSession;
class ServerImage;
namespace qx {
struct Notification;
}

// One row of the script window: a queue item that carries a script.
class scriptEntry {
public:
    quint32 getUID() const { return uid; }
    QString getScript() const { return script; }
    QString getTarget() const { return target; }
    QString getName() const { return name; }
    void setUID(quint32 u) { uid = u; }
    void setScript(const QString& s) { script = s; }
    void setTarget(const QString& t) { target = t; }
    void setName(const QString& n) { name = n; }
    // Ascending by target time (the integer value of the target); entries without one come last.
    int compare(const scriptEntry& other) const;

private:
    quint32 uid = 0;
    QString script; // as stored: percent-escaped
    QString target; // Unix time in seconds, decimal
    QString name;
};

// The script window: every queue item with a script, by target time; the selected item's text; and the
// Log button, which writes the read into the library's play log, then removes the item from the queue
// and tells the server ("logsync"). It follows the mirror through "metaChanged" and empties on
// "resetImage". Everything runs on the main thread; the mirror lock guards the list and the selection's
// metadata.
class ScriptController : public QObject {
    Q_OBJECT
public:
    explicit ScriptController(QObject* parent = nullptr);
    ~ScriptController() override;

    // Outlets.
    QxSession* session = nullptr;
    ServerImage* image = nullptr;
    QWidget* window = nullptr;
    QTableView* scriptList = nullptr;
    QPlainTextEdit* scriptView = nullptr;
    QPushButton* logButton = nullptr;

    void loadInterface();
    void awakeFromNib();

    // "metaChanged" {Value: UID}.
    void metaUpdate(const qx::Notification& n);
    // "resetImage".
    void clearAll();
    // The selection changed (by click or key): shows the selected entry's script.
    void singleClickAction();
    // The Log button.
    void logAction();

    int numberOfRowsInTableView() const;
    // Target time as the calendar line (with its line end), then the name.
    QString objectValue(int row) const;
    QList<scriptEntry> entries() const;
    // The UID whose metadata the Log button would log (0: none).
    quint32 selectedUID() const;

private:
    int selectedRow() const;
    void selectRow(int row);
    void observe();

    QList<scriptEntry> localList;
    // The metadata of the selected entry's item, with that item's UID.
    struct Selected {
        quint32 uid = 0;
        QVariantMap meta;
    };
    std::optional<Selected> selMeta;
    QAbstractTableModel* m_model = nullptr;
    bool m_updating = false;
};
