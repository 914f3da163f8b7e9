#include "client/settings/PreferencesController.h"

#include "client/console/QxConsoleController.h"
#include "platform/Preferences.h"
#include "ui_PreferencesWindow.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <optional>

namespace {

// A port field's number: `empty` when the field is empty, none when its text is not a whole number from
// `lowest` to 65535 (a larger one would be cut to 16 bits and reach some other port).
std::optional<uint> portOf(const QLineEdit* field, uint lowest, uint empty)
{
    const QString text = field->text().trimmed();
    if (text.isEmpty())
        return empty;
    bool ok = false;
    const uint v = text.toUInt(&ok, 10);
    if (!ok || v < lowest || v > 65535)
        return std::nullopt;
    return v;
}

QString numberText(const QString& key)
{
    return qx::Preferences::contains(key) ? QString::number(qx::Preferences::intValue(key)) : QString();
}

} // namespace

PreferencesController::PreferencesController(QObject* parent) : QObject(parent) {}

PreferencesController::~PreferencesController()
{
    delete PrefWindow;
}

void PreferencesController::loadInterface()
{
    PrefWindow = new QWidget(nullptr, Qt::Window);
    ui = std::make_unique<Ui::PreferencesWindow>();
    ui->setupUi(PrefWindow);
    connect(ui->applyButton, &QPushButton::clicked, this, &PreferencesController::autoApplyAction);
    connect(ui->runQxServerCheck, &QCheckBox::toggled, this, &PreferencesController::runQxServerAction);
}

void PreferencesController::awakeFromNib()
{
    using namespace qx;
    if (!ui)
        return;
    ui->autoApplyCheck->setChecked(Preferences::boolValue(QStringLiteral("autoApply")));
    const bool remote = Preferences::boolValue(QStringLiteral("serverRemote"));
    ui->remoteChoice->setChecked(remote);
    ui->localChoice->setChecked(!remote);
    ui->qxHostField->setText(Preferences::stringValue(QStringLiteral("serverAddress")));
    ui->qxPortField->setText(numberText(QStringLiteral("serverPort")));
    ui->sshHost->setText(Preferences::stringValue(QStringLiteral("sshGateway")));
    ui->sshPort->setText(numberText(QStringLiteral("sshPort")));
    ui->sshLocPort->setText(numberText(QStringLiteral("sshLocPort")));
    ui->sshUser->setText(Preferences::stringValue(QStringLiteral("sshUser")));
    const QSignalBlocker quiet(ui->runQxServerCheck);
    ui->runQxServerCheck->setChecked(Preferences::boolValue(QStringLiteral("runQxServer")));
    if (consoleController) {
        consoleController->PrefSessionStatus = ui->PrefSessionStatus;
        consoleController->PrefServerConfig = ui->PrefServerConfig;
        consoleController->PrefWindow = PrefWindow;
    }
}

void PreferencesController::autoApplyAction()
{
    using namespace qx;
    // Every port is checked before anything is stored: a refused Apply changes nothing.
    const std::optional<uint> serverPort = portOf(ui->qxPortField, 1, kDefaultServerPort);
    const std::optional<uint> sshPort = portOf(ui->sshPort, 0, 0);
    const std::optional<uint> sshLocPort = portOf(ui->sshLocPort, 0, 0);
    if (!serverPort) {
        refusePort(ui->qxPortField, tr("The server port must be a whole number from 1 to 65535."));
        return;
    }
    if (!sshPort) {
        refusePort(ui->sshPort,
                   tr("The SSH port must be a whole number from 0 to 65535 (0 or empty: not set)."));
        return;
    }
    if (!sshLocPort) {
        refusePort(ui->sshLocPort, tr("The local tunnel port must be a whole number from 0 to 65535 (0 or "
                                      "empty: the first free port)."));
        return;
    }
    auto s = Preferences::open();
    s->setValue(QStringLiteral("autoApply"), ui->autoApplyCheck->isChecked());
    s->setValue(QStringLiteral("serverRemote"), ui->remoteChoice->isChecked());
    s->setValue(QStringLiteral("serverAddress"), ui->qxHostField->text().trimmed());
    s->setValue(QStringLiteral("serverPort"), *serverPort);
    s->setValue(QStringLiteral("sshGateway"), ui->sshHost->text().trimmed());
    s->setValue(QStringLiteral("sshPort"), *sshPort);
    s->setValue(QStringLiteral("sshLocPort"), *sshLocPort);
    s->setValue(QStringLiteral("sshUser"), ui->sshUser->text().trimmed());
    s->sync();
    if (emptyImage)
        emptyImage();
    if (consoleController)
        consoleController->startSession();
}

void PreferencesController::refusePort(QLineEdit* field, const QString& rule)
{
    // One alert, reused; it never stacks on itself.
    if (!m_portAlert) {
        m_portAlert = new QMessageBox(PrefWindow);
        m_portAlert->setIcon(QMessageBox::Warning);
        m_portAlert->setWindowModality(Qt::WindowModal);
        m_portAlert->setStandardButtons(QMessageBox::Ok);
        connect(m_portAlert, &QMessageBox::finished, this, [this] {
            if (m_portField) {
                m_portField->setFocus();
                m_portField->selectAll();
            }
        });
    }
    m_portField = field;
    m_portAlert->setText(rule);
    m_portAlert->setInformativeText(
        tr("\"%1\" is not a port. Nothing was applied: the connection stays as it was.").arg(field->text()));
    if (!m_portAlert->isVisible())
        m_portAlert->open();
}

void PreferencesController::runQxServerAction()
{
    qx::Preferences::setValue(QStringLiteral("runQxServer"), ui->runQxServerCheck->isChecked());
}
