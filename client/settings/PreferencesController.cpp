#include "client/settings/PreferencesController.h"

#include "client/console/QxConsoleController.h"
#include "platform/Preferences.h"
#include "ui_PreferencesWindow.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

// A port field's number: its integer value as an unsigned 16-bit number (0 when empty or not a number).
uint portOf(const QLineEdit* field)
{
    bool ok = false;
    uint v = field->text().trimmed().toUInt(&ok);
    return ok && v <= 65535 ? v : 0;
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
    auto s = Preferences::open();
    s->setValue(QStringLiteral("autoApply"), ui->autoApplyCheck->isChecked());
    s->setValue(QStringLiteral("serverRemote"), ui->remoteChoice->isChecked());
    s->setValue(QStringLiteral("serverAddress"), ui->qxHostField->text().trimmed());
    s->setValue(QStringLiteral("serverPort"), portOf(ui->qxPortField));
    s->setValue(QStringLiteral("sshGateway"), ui->sshHost->text().trimmed());
    s->setValue(QStringLiteral("sshPort"), portOf(ui->sshPort));
    s->setValue(QStringLiteral("sshLocPort"), portOf(ui->sshLocPort));
    s->setValue(QStringLiteral("sshUser"), ui->sshUser->text().trimmed());
    s->sync();
    if (emptyImage)
        emptyImage();
    if (consoleController)
        consoleController->startSession();
}

void PreferencesController::runQxServerAction()
{
    qx::Preferences::setValue(QStringLiteral("runQxServer"), ui->runQxServerCheck->isChecked());
}
