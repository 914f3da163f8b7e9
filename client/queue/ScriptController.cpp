/*
 * Keeps a sorted list of the queue items that carry a script and feeds it to a one-column table.
 * Notifications are brought to the main thread by observe; metaUpdate then changes one entry and
 * clearAll drops them all. singleClickAction copies the chosen item's metadata into selMeta, and
 * logAction works from that copy, so it needs no second look at the mirror. The mirror lock is
 * released before the table is reloaded or the database is asked, because the reload calls back
 * into numberOfRowsInTableView, which takes the same lock.
 */
#include "client/queue/ScriptController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/core/database.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "ui_ScriptWindow.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTableView>
#include <algorithm>
#include <ctime>

namespace {

const QString kScript = QStringLiteral("Script");
const QString kTargetTime = QStringLiteral("TargetTime");
const QString kName = QStringLiteral("Name");

// Keeps the low 32 bits of the parsed number, so targets are ordered as unsigned 32-bit values.
quint32 targetKey(const QString& target)
{
    return quint32(qx::intValueOf(target));
}

// The stored script as text: percent escapes undone, UTF-8; "" when it does not decode.
QString decodeScript(const QString& stored)
{
    // The escapes are undone to bytes, not to text, because one character can span several of
    // them: "%C3%A9" gives two bytes that only together decode to one letter.
    const QByteArray bytes = QByteArray::fromPercentEncoding(stored.toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    return decoder.hasError() ? QString() : text;
}

// Shows the controller's list, but with a row count of its own taken at the last reload. The list
// may change before the view is told, and the count the view sees must not change outside a model
// reset.
class ScriptModel : public QAbstractTableModel {
public:
    explicit ScriptModel(ScriptController* c) : QAbstractTableModel(c), m_c(c) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : m_rows;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : 1;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return {};
        // The one display text holds both lines of the row.
        if (role == Qt::DisplayRole)
            return m_c->objectValue(index.row());
        return {};
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override
    {
        if (o == Qt::Horizontal && section == 0 && role == Qt::DisplayRole)
            return QObject::tr("Scripts");
        return {};
    }
    // A reset also drops the view's selection, so a caller that wants to keep it must call
    // selectRow afterwards.
    void reload()
    {
        beginResetModel();
        m_rows = m_c->numberOfRowsInTableView();
        endResetModel();
    }

private:
    ScriptController* m_c;
    int m_rows = 0;
};

} // namespace

int scriptEntry::compare(const scriptEntry& other) const
{
    const quint32 a = targetKey(target);
    const quint32 b = targetKey(other.target);
    // Two entries without a time are equal too, which leaves their order to the stable sort.
    // Targets "200", "" and "100" come out as "100", "200" and "".
    if (a == b)
        return 0;
    if (a == 0)
        return 1;
    if (b == 0)
        return -1;
    return a < b ? -1 : 1;
}

ScriptController::ScriptController(QObject* parent) : QObject(parent) {}

ScriptController::~ScriptController()
{
    // The observers capture this object, so they go before anything they use. The window has no
    // parent and is deleted by hand; the model is a child of the controller and goes later, after
    // its view.
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    delete window;
}

void ScriptController::loadInterface()
{
    // A repeated call keeps the window and the outlets already set.
    if (window)
        return;
    auto* w = new QWidget(nullptr, Qt::Window);
    Ui::ScriptWindow ui;
    ui.setupUi(w);
    window = w;
    scriptList = ui.scriptList;
    scriptView = ui.scriptView;
    // The script is only read here: each selection replaces it, and no history of them is kept.
    scriptView->document()->setUndoRedoEnabled(false);
    logButton = ui.logButton;
}

void ScriptController::awakeFromNib()
{
    loadInterface();
    auto* model = new ScriptModel(this);
    m_model = model;
    // The view gets its selection model from setModel, so the connection to selectionChanged
    // further down must come after this line.
    scriptList->setModel(model);
    scriptList->horizontalHeader()->setStretchLastSection(true);
    scriptList->horizontalHeader()->hide();
    scriptList->verticalHeader()->hide();
    // Two text lines a row: the target time and the name.
    QFont small = QApplication::font();
    // A font sized in pixels reports a point size of -1; the lower limit turns that into 6 as
    // well.
    small.setPointSizeF(std::max(6.0, small.pointSizeF() - 2));
    scriptList->setFont(small);
    scriptList->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // With a line spacing of 15 pixels a row is 2 * (15 + 3) = 36 pixels high.
    scriptList->verticalHeader()->setDefaultSectionSize(2 * (QFontMetrics(small).lineSpacing() + 3));
    // Every way the selection moves (click, arrow keys) shows the selected script.
    QObject::connect(scriptList->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Set while metaUpdate or clearAll reloads the table and restores the row. Those changes
        // are not the user's and must not load the script again.
        if (!m_updating)
            singleClickAction();
    });
    QObject::connect(logButton, &QPushButton::clicked, this, [this] { logAction(); });
    observe();

    qx::restoreWindowFrame(window, QStringLiteral("ScriptView"));
    qx::restoreWindowVisibility(window, QStringLiteral("ScriptView"), false);
    logButton->setEnabled(false);
    model->reload();
}

void ScriptController::observe()
{
    auto& center = qx::NotificationCenter::defaultCenter();
    // Removing first lets observe run again without handling a notification twice.
    center.removeObserver(this);
    // The notification is captured by value for the main thread, as the handler has returned by
    // the time it is used there.
    center.addObserver(this, QStringLiteral("metaChanged"), {}, [this](const qx::Notification& n) {
        if (qx::isMainThread())
            metaUpdate(n);
        else
            qx::performOnMainThread(this, [this, n] { metaUpdate(n); });
    });
    center.addObserver(this, QStringLiteral("resetImage"), {}, [this](const qx::Notification&) {
        if (qx::isMainThread())
            clearAll();
        else
            qx::performOnMainThread(this, [this] { clearAll(); });
    });
}

int ScriptController::selectedRow() const
{
    // Covers calls made before the interface is loaded.
    if (!scriptList || !scriptList->selectionModel())
        return -1;
    const QModelIndexList rows = scriptList->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ScriptController::selectRow(int row)
{
    if (!m_model || row < 0 || row >= m_model->rowCount())
        return;
    scriptList->selectionModel()->select(m_model->index(row, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Moves the keyboard position to the same row without touching the selection, so the arrow
    // keys go on from there.
    scriptList->selectionModel()->setCurrentIndex(m_model->index(row, 0), QItemSelectionModel::NoUpdate);
}

void ScriptController::metaUpdate(const qx::Notification& n)
{
    const QVariant value = n.value();
    const quint32 uid = value.toUInt();
    // UID 0 stands for no item here, as it does in logAction and selectedUID.
    if (!value.isValid() || uid == 0 || !image)
        return;
    bool changed = false;
    bool added = false;
    std::optional<quint32> rememberedUID;
    int rememberedRow = -1;
    {
        std::lock_guard m(image->getLock());
        // The UID is remembered instead of the row because the sort below can move the entry.
        // Asking the selection while the lock is held works because ScriptModel::rowCount answers
        // from its stored count and takes no lock.
        const int row = selectedRow();
        if (row >= 0 && row < localList.size())
            rememberedUID = localList.at(row).getUID();
        const qxItemPtr item = image->itemByUID(uid);
        const auto at = std::find_if(localList.begin(), localList.end(),
                                     [uid](const scriptEntry& e) { return e.getUID() == uid; });
        const QString script = item ? item->getMetaData().value(kScript) : QString();
        // An item that has left the mirror and one that has lost its script are treated alike: the
        // entry goes.
        if (!item || script.isEmpty()) {
            if (at != localList.end()) {
                localList.erase(at);
                changed = true;
                if (rememberedUID == uid) {
                    rememberedUID.reset();
                    // Without this copy the Log button has nothing to act on once the item is
                    // gone.
                    selMeta.reset();
                }
            }
        } else {
            const qxMetaData& meta = item->getMetaData();
            if (at != localList.end()) {
                at->setScript(script);
                at->setTarget(meta.value(kTargetTime));
                at->setName(meta.value(kName));
            } else {
                scriptEntry e;
                e.setUID(uid);
                e.setScript(script);
                e.setTarget(meta.value(kTargetTime));
                e.setName(meta.value(kName));
                localList.append(e);
                added = true;
            }
            changed = true;
            // Keeps the copy to be logged in step with the item. It is cleared first, so keys the
            // item no longer has disappear from the copy too.
            if (selMeta && selMeta->uid == uid) {
                selMeta->meta.clear();
                for (auto it = meta.cbegin(); it != meta.cend(); ++it)
                    selMeta->meta.insert(it.key(), it.value());
            }
        }
        if (changed) {
            // A stable sort keeps entries with the same target time in their order, so an update
            // to one does not swap the others.
            std::stable_sort(localList.begin(), localList.end(),
                             [](const scriptEntry& a, const scriptEntry& b) { return a.compare(b) < 0; });
            // When the selected entry was in row 0 and the new one has an earlier time, the
            // selected entry is now in row 1.
            if (rememberedUID)
                for (int i = 0; i < localList.size(); ++i)
                    if (localList.at(i).getUID() == *rememberedUID)
                        rememberedRow = i;
        }
    }
    if (!changed)
        return;
    // Only a new entry brings the window forward; a change to a known one leaves it where it is.
    if (added && qx::Preferences::boolValue(QStringLiteral("ShowScript"), false) && window) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    // The view keeps its text; the selection follows its entry to its new row.
    m_updating = true;
    // awakeFromNib sets the model before it calls observe, so a notification finds it there.
    static_cast<ScriptModel*>(m_model)->reload();
    if (rememberedRow >= 0)
        selectRow(rememberedRow);
    m_updating = false;
    // No selected entry is left, so there is nothing to log.
    if (rememberedRow < 0)
        logButton->setEnabled(false);
}

void ScriptController::clearAll()
{
    if (image) {
        std::lock_guard m(image->getLock());
        localList.clear();
        selMeta.reset();
    }
    // The lock scope above has ended: the reload asks for the row count, which locks again.
    m_updating = true;
    if (m_model)
        static_cast<ScriptModel*>(m_model)->reload();
    m_updating = false;
    if (logButton)
        logButton->setEnabled(false);
    if (scriptView)
        scriptView->clear();
}

void ScriptController::singleClickAction()
{
    const int row = selectedRow();
    if (!image || row < 0) {
        scriptView->clear();
        logButton->setEnabled(false);
        if (image) {
            std::lock_guard m(image->getLock());
            selMeta.reset();
        }
        return;
    }
    QString text;
    {
        std::lock_guard m(image->getLock());
        // The table can still show a row that the list no longer has; it counts as no selection.
        if (row >= localList.size()) {
            selMeta.reset();
        } else {
            const scriptEntry& e = localList.at(row);
            text = decodeScript(e.getScript());
            // Cleared before it is filled, so a script that does not decode, or an item that is
            // gone, leaves no metadata from the entry selected before.
            selMeta.reset();
            if (!text.isEmpty()) {
                if (const qxItemPtr item = image->itemByUID(e.getUID())) {
                    Selected s;
                    // The UID is stored with the metadata it belongs to, so logAction deletes the
                    // very item it logged, even if the rows move in between.
                    s.uid = e.getUID();
                    const qxMetaData& meta = item->getMetaData();
                    for (auto it = meta.cbegin(); it != meta.cend(); ++it)
                        s.meta.insert(it.key(), it.value());
                    selMeta = std::move(s);
                }
            }
        }
    }
    scriptView->setPlainText(text);
    logButton->setEnabled(!text.isEmpty());
}

void ScriptController::logAction()
{
    if (!image)
        return;
    std::optional<Selected> selected;
    {
        // Copied out so that the lock is not held while the database answers.
        std::lock_guard m(image->getLock());
        selected = selMeta;
    }
    // The UID logged and deleted is the one whose metadata is logged.
    if (!selected || selected->uid == 0)
        return;
    const std::optional<QVariantMap> settings = image->getServerSettings();
    if (!settings)
        return;
    QxLibrary library(*settings, session ? session->tunnelController() : nullptr);

    const QVariantMap& meta = selected->meta;
    auto text = [&](const char* key) { return meta.value(QString::fromLatin1(key)).toString(); };
    auto number = [&](const char* key) { return qx::intValueOf(meta.value(QString::fromLatin1(key))); };
    QxSql statement;
    // A nonzero LogID names a row already in the log, which gets the present time and Added = 0.
    // Otherwise a new row is written.
    if (const qint64 logID = number("LogID"); logID != 0) {
        statement
            .sql(
                QStringLiteral("UPDATE [prefix]logs SET Time = UNIX_TIMESTAMP(NOW()), Added = 0 WHERE ID = "))
            .unsignedNumber(quint64(logID));
    } else {
        // The calls that follow must keep the order of this column list: ID goes into Item and URL
        // into Source. Values are handed over through number() and value(), not joined into the
        // SQL text.
        statement
            .sql(QStringLiteral(
                "INSERT INTO [prefix]logs (Added, Time, Location, Item, Name, Artist, ArtistID, "
                "Album, AlbumID, Comment, Owner, Source) VALUES ('0', UNIX_TIMESTAMP(NOW()), "
                "[loc-id], "))
            .number(number("ID"))
            .sql(QStringLiteral(", "))
            .value(text("Name"))
            .sql(QStringLiteral(", "))
            .value(text("Artist"))
            .sql(QStringLiteral(", "))
            .number(number("ArtistID"))
            .sql(QStringLiteral(", "))
            .value(text("Album"))
            .sql(QStringLiteral(", "))
            .number(number("AlbumID"))
            .sql(QStringLiteral(", "))
            .value(text("Comment"))
            .sql(QStringLiteral(", "))
            .value(text("Owner"))
            .sql(QStringLiteral(", "))
            .value(text("URL"))
            .sql(QStringLiteral(")"));
    }
    QxBatchStatus status;
    library.getQueryResults(statement, &status);
    // A batch that reports no failure but ran no statement has logged nothing either.
    if (status.failed || status.statementsRun == 0) {
        // Not logged: the item stays in the queue and the button stays, so the presenter can try again.
        qx::NotificationCenter::defaultCenter().post(
            QStringLiteral("databaseErr"),
            QStringLiteral("Script window: the read of \"%1\" could not be logged; it stays in the queue.")
                .arg(qx::commandArg(text("Name"))));
        return;
    }
    {
        // Dropped only after the log entry is written, so a second press finds no selection and
        // cannot log the same read twice.
        std::lock_guard m(image->getLock());
        selMeta.reset();
    }
    logButton->setEnabled(false);
    scriptView->clear();
    // The delete goes out after the database write, so an item is never removed unlogged by this
    // method. Without a connection no command is sent and the log entry stays.
    if (session && session->isConnected()) {
        const quint32 source = qx::identityOf(this);
        session->SendString(QStringLiteral("delete ") + qx::uid8(selected->uid), nullptr, source);
        session->SendString(QStringLiteral("logsync"), nullptr, source);
    }
}

int ScriptController::numberOfRowsInTableView() const
{
    if (!image)
        return int(localList.size());
    std::lock_guard m(image->getLock());
    return int(localList.size());
}

QString ScriptController::objectValue(int row) const
{
    // Read on the main thread, where the list changes: no lock needed.
    if (row < 0 || row >= localList.size())
        return {};
    const scriptEntry& e = localList.at(row);
    QString s;
    const qint64 t = qx::intValueOf(e.getTarget());
    char buffer[64] = {};
    // The conversion back to 64 bits catches a time_t too narrow for the value, and ctime_r gives
    // null for a year it cannot write; both are shown as an entry without a time.
    const time_t tt = time_t(t);
    if (t != 0 && qint64(tt) == t && ctime_r(&tt, buffer))
        s = QString::fromLatin1(buffer);
    else
        s = QStringLiteral("\n");
    return s + e.getName();
}

QList<scriptEntry> ScriptController::entries() const
{
    if (!image)
        return localList;
    // The caller gets a copy and can walk it without the lock.
    std::lock_guard m(image->getLock());
    return localList;
}

quint32 ScriptController::selectedUID() const
{
    if (!image)
        return 0;
    std::lock_guard m(const_cast<ServerImage*>(image)->getLock());
    return selMeta ? selMeta->uid : 0;
}
