#include "client/console/QxConsoleController.h"

#include "client/console/TextAppender.h"
#include "client/core/QxSession.h"
#include "client/widgets/WindowFrame.h"
#include "platform/IdentityRegistry.h"
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"
#include "platform/Preferences.h"
#include "ui_ConsoleWindow.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QtEndian>
#include <cstring>

// Blue, light grey, red and yellow, bright enough to read on the console's dark ground.
const QColor QxConsoleController::kSentColor = QColor(0x5c, 0x8d, 0xff);
const QColor QxConsoleController::kReceivedColor = QColor(0xd0, 0xd0, 0xd0);
const QColor QxConsoleController::kNoticeColor = QColor(0xff, 0x50, 0x50);
const QColor QxConsoleController::kDatabaseColor = QColor(0xff, 0xe0, 0x30);

namespace {

const QString kFailureMessage = QStringLiteral("Connection failure to qxserver.");
const QString kFailureInfo =
    QStringLiteral("If this is due to a brief network outage, try using the Retry button to reconnect after "
                   "network service has "
                   "been restored. Or you may want to try checking the connection settings in preferences.");

// "Monaco" at 9 points where it is installed, else the system's fixed-width font.
QFont consoleFont()
{
    QFont font(QStringLiteral("Monaco"), 9);
    font.setStyleHint(QFont::Monospace);
    return font;
}

quint32 u32At(const QByteArray& p, int offset)
{
    if (p.size() < offset + 4)
        return 0; // beyond a short payload: printed as 0
    return qFromBigEndian<quint32>(p.constData() + offset);
}

float floatAt(const QByteArray& p, int offset)
{
    quint32 bits = u32At(p, offset);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

QxConsoleController::QxConsoleController(QObject* parent) : QObject(parent) {}

QxConsoleController::~QxConsoleController()
{
    qx::NotificationCenter::defaultCenter().removeObserver(this);
    delete window;
}

void QxConsoleController::loadInterface()
{
    auto* w = new QWidget(nullptr, Qt::Window);
    Ui::ConsoleWindow ui;
    ui.setupUi(w);
    window = ConsoleWindow = w;
    ReceiveDataView = ui.ReceiveDataView;
    SendDataField = ui.SendDataField;
    NoticeCheck = ui.NoticeCheck;
    // The text's look is set once: changing it on every append would lay the whole text out again.
    QTextDocument* doc = ReceiveDataView->document();
    doc->setDefaultFont(consoleFont());
    QTextOption option = doc->defaultTextOption();
    option.setTabStopDistance(55);
    doc->setDefaultTextOption(option);
    // The console only shows what arrives: with no history, the text its bound drops is given back.
    qx::keepNoHistory(doc);
    QObject::connect(SendDataField, &QLineEdit::returnPressed, this, &QxConsoleController::SendDataAction);
    QObject::connect(NoticeCheck, &QCheckBox::toggled, this, [this](bool on) { m_showNotices = on; });
}

void QxConsoleController::awakeFromNib()
{
    using namespace qx;
    if (SendDataField)
        SendDataField->hide();
    if (ReceiveDataView)
        ReceiveDataView->setAcceptRichText(true);
    if (NoticeCheck)
        m_showNotices = NoticeCheck->isChecked();
    UpdateConsoleName();

    auto& center = NotificationCenter::defaultCenter();
    center.addObserver(this, QStringLiteral("consoleConnected"), {}, [this](const Notification&) {
        // Closes the console again when it was hidden before the session started.
        performOnMainThread(this, [this] {
            if (!wasVisible && ConsoleWindow)
                ConsoleWindow->hide();
        });
    });
    center.addObserver(this, QStringLiteral("databaseErr"), {}, [this](const Notification& n) {
        DisplayNewData(n.object.toString() + u'\n', kDatabaseColor);
    });
    if (session) {
        const QVariant from = objectVariant(session);
        center.addObserver(this, QStringLiteral("notifyPacketRecd"), from,
                           [this](const Notification& n) { notifyPacketObserver(n); });
        center.addObserver(this, QStringLiteral("sessionResponseRecd"), from, [this](const Notification& n) {
            streamText(m_received, n.value().toString(), kReceivedColor);
        });
        center.addObserver(this, QStringLiteral("sessionCommandSent"), from, [this](const Notification& n) {
            streamText(m_sent, n.value().toString(), kSentColor);
        });
        center.addObserver(this, QStringLiteral("connStatusChanged"), from, [this](const Notification&) {
            performOnMainThread(this, [this] { statusCallbackOnMain(); });
        });
    }

    // Shown where it was left, without taking the focus.
    qx::restoreWindowFrame(window, QStringLiteral("Console"));
    qx::restoreWindowVisibility(window, QStringLiteral("Console"), false, false);
    setMetersState(Preferences::boolValue(QStringLiteral("vuMetersOn")));
}

void QxConsoleController::startSession()
{
    if (!session)
        return;
    flushStream(m_received, kReceivedColor, true);
    flushStream(m_sent, kSentColor, true);
    wasVisible = ConsoleWindow && ConsoleWindow->isVisible();
    if (ConsoleWindow) {
        ConsoleWindow->show();
        ConsoleWindow->raise();
    }
    session->startSession();
}

void QxConsoleController::statusCallbackOnMain()
{
    using namespace qx;
    if (!session)
        return;
    if (session->isConnected()) {
        if (SendDataField)
            SendDataField->show();
        UpdateConsoleName();
        if (PrefSessionStatus)
            PrefSessionStatus->setText(QStringLiteral("Connected to ") + session->getHostName());
        if (PrefServerConfig)
            PrefServerConfig->setEnabled(true);
        // A sheet left from an earlier failure no longer applies.
        if (m_sheet && m_sheet->isVisible())
            m_sheet->hide();
        NotificationCenter::defaultCenter().post(QStringLiteral("consoleConnected"), objectVariant(this));
        const quint32 me = identityOf(this);
        session->SendString(QStringLiteral("notify\n"), nullptr, me);
        if (metersOn)
            session->SendString(QStringLiteral("vuon"), nullptr, me);
        return;
    }
    // Whatever the connection left unfinished is shown now: no end will come for it.
    flushStream(m_received, kReceivedColor);
    flushStream(m_sent, kSentColor);
    UpdateConsoleName();
    if (PrefSessionStatus)
        PrefSessionStatus->setText(QStringLiteral("Disconnected"));
    if (PrefServerConfig)
        PrefServerConfig->setEnabled(false);
    if (SendDataField)
        SendDataField->hide();

    // One failure sheet at a time: an open one is reused.
    if (!m_sheet) {
        QWidget* parent = ReceiveDataView ? ReceiveDataView->window() : window;
        m_sheet = new QMessageBox(parent);
        m_sheet->setIcon(QMessageBox::Warning);
        m_sheet->setText(kFailureMessage);
        m_sheet->setInformativeText(kFailureInfo);
        m_sheet->setWindowModality(Qt::WindowModal);
        // One role for all three keeps them in the sheet's own order.
        auto* retry = m_sheet->addButton(QStringLiteral("Retry"), QMessageBox::ActionRole);
        m_sheet->addButton(QStringLiteral("Preferences"), QMessageBox::ActionRole);
        m_sheet->addButton(QStringLiteral("Quit"), QMessageBox::ActionRole);
        m_sheet->setDefaultButton(retry);
        QObject::connect(m_sheet, &QMessageBox::buttonClicked, this, [this](QAbstractButton* b) {
            ConnectionAlertEnd(int(m_sheet->buttons().indexOf(b)));
        });
    }
    if (!m_sheet->isVisible())
        m_sheet->open();
}

void QxConsoleController::ConnectionAlertEnd(int returnCode)
{
    if (m_sheet)
        m_sheet->hide();
    const auto buttons = m_sheet ? m_sheet->buttons() : QList<QAbstractButton*>();
    // Button order as added: Retry, Preferences, Quit.
    QString which = returnCode >= 0 && returnCode < buttons.size() ? buttons[returnCode]->text() : QString();
    if (which == QLatin1String("Retry")) {
        startSession();
    } else if (which == QLatin1String("Preferences")) {
        if (PrefWindow) {
            PrefWindow->show();
            PrefWindow->raise();
            PrefWindow->activateWindow();
        }
    } else {
        emit quitRequested();
    }
}

void QxConsoleController::SendDataAction()
{
    if (!SendDataField || !session)
        return;
    session->SendString(SendDataField->text() + u'\n', nullptr, qx::identityOf(this));
    SendDataField->clear();
    SendDataField->setFocus();
}

void QxConsoleController::setMetersState(bool on)
{
    metersOn = on;
    qx::performOnMainThread(this, [this] { meterStateOnMainThread(); });
}

void QxConsoleController::meterStateOnMainThread()
{
    using namespace qx;
    const bool connected = session && session->isConnected();
    if (metersOn) {
        if (connected)
            session->SendString(QStringLiteral("vuon"), nullptr, identityOf(this));
        Preferences::setValue(QStringLiteral("vuMetersOn"), true);
    } else {
        if (connected)
            session->SendString(QStringLiteral("vuoff"), nullptr, identityOf(this));
        Preferences::setValue(QStringLiteral("vuMetersOn"), false);
    }
    Preferences::synchronize();
    NotificationCenter::defaultCenter().post(QStringLiteral("vuStateChange"), objectVariant(this),
                                             {{QStringLiteral("Value"), metersOn ? 1 : 0}});
}

void QxConsoleController::UpdateConsoleName()
{
    if (!ConsoleWindow)
        return;
    QString name = session ? session->getHostName() : QStringLiteral("disconnected");
    ConsoleWindow->setWindowTitle(QStringLiteral("Console [") + name + u']');
}

void QxConsoleController::notifyPacketObserver(const qx::Notification& n)
{
    if (!m_showNotices)
        return;
    QString line = noticeLine(n.value().toByteArray());
    if (!line.isEmpty())
        DisplayNewData(line, kNoticeColor);
}

QString QxConsoleController::noticeLine(const QByteArray& packet)
{
    if (packet.size() < 4)
        return {};
    const auto type = static_cast<qint8>(packet[1]);
    // The payload as declared, but never beyond the bytes that arrived.
    const int declared = (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
    const QByteArray payload = packet.mid(4, std::min<qsizetype>(declared, packet.size() - 4));
    const quint32 sender = u32At(payload, 0);
    const quint32 a = u32At(payload, 4);
    const quint32 b = u32At(payload, 8);
    const double r = floatAt(payload, 8);
    auto hex = [](quint32 v) { return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')); };
    auto real = [](double v) { return QString::number(v, 'f', 6); };
    switch (type) {
    case 1:
        return QStringLiteral("Notice: player=%1, Volume=%2 Sender=%3\n").arg(a).arg(real(r), hex(sender));
    case 2:
        return QStringLiteral("Notice: player=%1, Balance=%2 Sender=%3\n").arg(a).arg(real(r), hex(sender));
    case 3:
        return QStringLiteral("Notice: player=%1, Bus=%2 Sender=%3\n").arg(a).arg(hex(b), hex(sender));
    case 4:
        return QStringLiteral("Notice: player=%1, Status=%2 Sender=%3\n").arg(a).arg(hex(b), hex(sender));
    case 5:
        return QStringLiteral("Notice: Check Status Sender=%1\n").arg(hex(sender));
    case 6:
        return QStringLiteral("Notice: Update metadata UID=%1 Sender=%2\n").arg(hex(a), hex(sender));
    case 7:
        return QStringLiteral("Notice: Update recorder UID=%1 Sender=%2\n").arg(hex(a), hex(sender));
    case 10:
        return QStringLiteral("Notice: player=%1, Position=%2 Sender=%3\n").arg(a).arg(real(r), hex(sender));
    case 11:
        return QStringLiteral("Notice: Delete metadata UID=%1 Sender=%2\n").arg(hex(a), hex(sender));
    case 12:
        return QStringLiteral("Notice: Delay Changed Sender=%1\n").arg(hex(sender));
    case 14:
        return QStringLiteral("Notice: Effects change UID=%1 Bus=%2 Sender=%3\n")
            .arg(hex(a), hex(b), hex(sender));
    case 15:
        return QStringLiteral("Notice: Effects cue change UID=%1 Bus=%2 Sender=%3\n")
            .arg(hex(a), hex(b), hex(sender));
    default:
        return {};
    }
}

QString QxConsoleController::maskSecrets(const QString& text)
{
    // A password key followed by "=", blanks or a tab, then its value up to the end of the line (a
    // carriage return before the newline is kept).
    static const QRegularExpression secret(
        QStringLiteral(R"((\b(?:\w*_pw|Password|pw)\b)([ \t]*=[ \t]*|[ \t]+)([^\n]*[^\r\n]))"));
    QString out = text;
    out.replace(secret, QStringLiteral("\\1\\2********"));
    return out;
}

void QxConsoleController::DisplayNewData(const QString& text, const QColor& color)
{
    if (text.isEmpty())
        return;
    appendShown(maskSecrets(text), color);
}

void QxConsoleController::appendShown(const QString& text, const QColor& color)
{
    if (text.isEmpty())
        return;
    qx::performOnMainThread(this, [this, text, color] { DisplayNewDataInMainThread(text, color); });
}

void QxConsoleController::streamText(LineStream& stream, const QString& text, const QColor& color)
{
    // The line the server's prompt stands on: it has no newline, and nothing follows it until the next
    // command, so it is shown as soon as it is complete.
    static const QString kPromptLine = QStringLiteral("qxs>");
    std::lock_guard g(stream.lock);
    QString out;
    QStringView rest(text);
    if (stream.hideRest) {
        const qsizetype nl = rest.indexOf(u'\n');
        if (nl < 0)
            return;
        stream.hideRest = false;
        rest = rest.mid(nl);
    }
    stream.held += rest;
    const qsizetype end = stream.held.lastIndexOf(u'\n');
    if (end >= 0) {
        out = maskSecrets(stream.held.left(end + 1));
        stream.held.remove(0, end + 1);
    }
    if (stream.held == kPromptLine) {
        out += stream.held;
        stream.held.clear();
    } else if (stream.held.size() > kMaxHeldLine) {
        out += cutHeldLine(stream, false);
    }
    // Posted under the stream's lock, so that pieces from different threads keep their order.
    appendShown(out, color);
}

QString QxConsoleController::cutHeldLine(LineStream& stream, bool all)
{
    // A key and its separator at the very end (a word, blanks, "=", blanks) may still get their value:
    // they stay held back, unless they are all there is.
    qsizetype keep = 0;
    if (!all) {
        const QString& h = stream.held;
        auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
        qsizetype i = h.size();
        while (i > 0 && blank(h[i - 1]))
            --i;
        if (i > 0 && h[i - 1] == u'=') {
            --i;
            while (i > 0 && blank(h[i - 1]))
                --i;
        }
        while (i > 0 && (h[i - 1].isLetterOrNumber() || h[i - 1] == u'_'))
            --i;
        if (i > 0)
            keep = h.size() - i;
    }
    const QString part = stream.held.left(stream.held.size() - keep);
    const QString shown = maskSecrets(part);
    if (shown != part) {
        // A masked value runs to the end of its line: what is still held, and what comes before the
        // newline, belongs to it.
        stream.held.clear();
        stream.hideRest = true;
    } else {
        stream.held.remove(0, part.size());
    }
    return shown;
}

void QxConsoleController::flushStream(LineStream& stream, const QColor& color, bool restart)
{
    std::lock_guard g(stream.lock);
    // A new connection's text begins a new line, unless what is cut now ends in a masked password.
    if (restart)
        stream.hideRest = false;
    if (!stream.held.isEmpty())
        appendShown(cutHeldLine(stream, true), color);
}

void QxConsoleController::DisplayNewDataInMainThread(const QString& text, const QColor& color)
{
    if (!ReceiveDataView || text.isEmpty())
        return;
    QTextCharFormat format;
    format.setForeground(color);
    format.setFont(consoleFont());
    qx::appendBounded(ReceiveDataView, ReceiveDataView->document(), text, format, kMaxCharacters,
                      kTrimCharacters);
}
