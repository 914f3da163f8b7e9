/*
 * Fills a modal dialog from an item's metadata, waits for the operator, and turns what was left in
 * it into command lines. A run goes through fill, then the blocking exec, and ends with m_response
 * telling OK from Cancel. The typed values live in the widgets alone, so values() has to be read
 * after a run and before the next fill overwrites them. editListingCommands needs no dialog: it
 * works on the plain struct that values() returns.
 */
#include "client/queue/EditListingController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/TimeFormatConverter.h"
#include "ui_EditListing.h"

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Shown when the metadata lacks the key. A filler left untouched is not skipped on OK: it is sent
// as time 0.
const QString kDurationFiller = QStringLiteral("HH:MM:SS");
const QString kTimeFiller = QStringLiteral("MM:SS");

QString timeTextWithTenths(float seconds)
{
    TimeFormatConverter c;
    c.setSeconds(seconds);
    return c.getTimeString(true);
}

// A time field's value as float text: its time text read back; a filler or other text gives 0.
QString secondsText(const QString& field)
{
    TimeFormatConverter c;
    c.setString(field);
    return qx::floatText(c.getSeconds());
}

} // namespace

QStringList editListingCommands(quint32 uid, const EditSheetValues& v)
{
    const QString prefix = QStringLiteral("setmeta ") + qx::uid8(uid) + u' ';
    const QString segOut = secondsText(v.segOut);
    // With the fade box checked, SegOut and FadeOut carry the same time. Unchecked, FadeOut goes
    // out as 0.0, which fill() reads back as "no fade", so the box survives a round trip.
    return {
        prefix + QStringLiteral("Duration ") + secondsText(v.duration),
        prefix + QStringLiteral("SegIn ") + secondsText(v.segIn),
        prefix + QStringLiteral("SegOut ") + segOut,
        prefix + QStringLiteral("FadeOut ") + (v.fadeState ? segOut : QStringLiteral("0.0")),
        prefix + QStringLiteral("NoLog ") + (v.logState ? QStringLiteral("1") : QStringLiteral("0")),
        prefix + QStringLiteral("Name ") + qx::commandArg(v.name),
        prefix + QStringLiteral("Artist ") + qx::commandArg(v.artist),
        prefix + QStringLiteral("Album ") + qx::commandArg(v.album),
        QStringLiteral("logmeta ") + qx::uid8(uid),
    };
}

EditListingController::EditListingController(QObject* parent) : QObject(parent)
{
    // The dialog has no parent, so the destructor must delete it.
    auto* dialog = new QDialog(nullptr);
    // The Ui object is a local that dies with the constructor. The widgets belong to the dialog,
    // and the outlets copied below are what the other methods reach them by.
    Ui::EditListing ui;
    ui.setupUi(dialog);
    dialog->setWindowModality(Qt::ApplicationModal);
    window = dialog;
    nameField = ui.nameField;
    artistField = ui.artistField;
    albumField = ui.albumField;
    durField = ui.durField;
    seginField = ui.seginField;
    segoutField = ui.segoutField;
    fadeCheck = ui.fadeCheck;
    logCheck = ui.logCheck;
    QObject::connect(ui.okButton, &QPushButton::clicked, this, [this] { okAction(); });
    QObject::connect(ui.cancelButton, &QPushButton::clicked, this, [this] { cancelAction(); });
    // Escape and the window's close box cancel.
    QObject::connect(dialog, &QDialog::rejected, this, [this] { m_response = kAborted; });
}

EditListingController::~EditListingController()
{
    delete window;
}

void EditListingController::fill(const QVariantMap& meta)
{
    auto number = [&](const char* key) {
        return qx::floatValueOf(meta.value(QString::fromLatin1(key)).toString());
    };
    auto has = [&](const char* key) { return meta.contains(QString::fromLatin1(key)); };
    durField->setText(has("Duration") ? timeTextWithTenths(number("Duration")) : kDurationFiller);
    seginField->setText(has("SegIn") ? timeTextWithTenths(number("SegIn")) : kTimeFiller);
    // One field serves both out points, and a non-zero FadeOut wins. With SegOut 200 and FadeOut
    // 195 the field shows the time of 195 with the box checked, and OK then sends 195 for both.
    const float fade = has("FadeOut") ? number("FadeOut") : 0.0f;
    if (fade != 0.0f) {
        fadeCheck->setChecked(true);
        segoutField->setText(timeTextWithTenths(fade));
    } else {
        fadeCheck->setChecked(false);
        segoutField->setText(has("SegOut") ? timeTextWithTenths(number("SegOut")) : kTimeFiller);
    }
    logCheck->setChecked(has("NoLog") && qx::intValueOf(meta.value(QStringLiteral("NoLog"))) != 0);
    nameField->setText(meta.value(QStringLiteral("Name")).toString());
    artistField->setText(meta.value(QStringLiteral("Artist")).toString());
    albumField->setText(meta.value(QStringLiteral("Album")).toString());
}

int EditListingController::startModalSessionWithData(const QVariantMap& meta)
{
    // An item without metadata has nothing to edit: the sheet stays closed and answers as Cancel does.
    if (meta.isEmpty())
        return kAborted;
    fill(meta);
    // Preset to Cancel, so that a run which ends without okAction counts as aborted.
    m_response = kAborted;
    window->exec();
    return m_response;
}

void EditListingController::okAction()
{
    // Closing with Accepted does not emit rejected, so the handler connected in the constructor
    // leaves this value alone.
    m_response = kStopped;
    window->done(QDialog::Accepted);
}

void EditListingController::cancelAction()
{
    m_response = kAborted;
    window->done(QDialog::Rejected);
}

QString EditListingController::getDuration() const
{
    return durField->text();
}
QString EditListingController::getSegIn() const
{
    return seginField->text();
}
QString EditListingController::getSegOut() const
{
    return segoutField->text();
}
QString EditListingController::getName() const
{
    return nameField->text();
}
QString EditListingController::getArtist() const
{
    return artistField->text();
}
QString EditListingController::getAlbum() const
{
    return albumField->text();
}
int EditListingController::getFadeState() const
{
    return fadeCheck->isChecked() ? 1 : 0;
}
int EditListingController::getLogState() const
{
    return logCheck->isChecked() ? 1 : 0;
}

EditSheetValues EditListingController::values() const
{
    // The order must follow the fields of EditSheetValues. The first six are all strings, so the
    // compiler would not notice two of them swapped.
    return {getDuration(), getSegIn(), getSegOut(),    getName(),
            getArtist(),   getAlbum(), getFadeState(), getLogState()};
}
