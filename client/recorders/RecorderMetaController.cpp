/*
 * Builds the pane that edits a recorder's settings, fills it from the recorder's metadata and
 * sends the edits to the server. awakeFromNib comes first, since the other methods use the widgets
 * it makes; setSessionImage then supplies the session and the mirror. refreshMetaData looks up the
 * recorder, fills the general fields and, through TypeAction, the tab for its type. Editing
 * changes widgets alone until ApplyAction writes the values as setmeta commands and ends with
 * initrec. Pop-up indexes carry the meaning throughout: rate tables, type list, tabs and stored
 * modes all depend on item order.
 */
#include "client/recorders/RecorderMetaController.h"

#include "client/core/CommandArgs.h"
#include "client/core/NumberText.h"
#include "client/core/QxSession.h"
#include "client/core/ServerImage.h"
#include "client/recorders/RecorderTypes.h"
#include "platform/IdentityRegistry.h"
#include "platform/Preferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTabWidget>
#include <QVBoxLayout>
#include <mutex>

// The position in this table is also the item index in each sample-rate pop-up, so the order is
// fixed: index 4 is 24000, 5 is 32000 and 6 is 44100. The defaults, the MP3 limits and the AAC
// ranges below all use these indexes.
const int RecorderMetaController::kSampleRates[8] = {11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// Indexed like the items of the bit-rate pop-ups: 9 is 96, 12 is 144, 14 is 192, 16 is 256, 17 is
// 320 and 18 is 384. Inserting a rate would shift the indexes written into the limits and defaults
// below.
const int RecorderMetaController::kBitRates[19] = {8,  16, 24,  32,  40,  48,  56,  64,  80, 96,
                                                  112, 128, 144, 160, 192, 224, 256, 320, 384};

namespace {

// The widest limit the field is made for: hours, up to 99, to the thousandth (0.002 h is 7.2 seconds).
const QString kWidestLimit = QStringLiteral("00.000");

// The width at which a line edit shows `text` whole: the text and the cursor after it, the edit's own room
// either side of the text, its text margins and the frame its style draws around them.
int fieldWidthFor(const QLineEdit* field, const QString& text)
{
    constexpr int kInnerMargin = 2; // a line edit keeps this much room either side of its text
    const QFontMetrics fm = field->fontMetrics();
    const QMargins margins = field->textMargins();
    QStyleOptionFrame frame;
    frame.initFrom(field);
    // A field without a frame gets a width of 0 here, so the style adds no border to the result.
    frame.lineWidth =
        field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, field) : 0;
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    // The 1 is the cursor's pixel after the text; the inner margin counts twice, once for each
    // side.
    const QSize contents(fm.horizontalAdvance(text) + 1 + 2 * kInnerMargin + margins.left() + margins.right(),
                         fm.height());
    // The style has the last word: it turns the content size into the outer size, so the result
    // suits the style in use.
    return field->style()->sizeFromContents(QStyle::CT_LineEdit, &frame, contents, field).width();
}

const QString kToolTipTime = QStringLiteral(
    "Recorder will wait to start recording until after the specified day time hour, minute and seconds. Leave "
    "blank for immediate recording.");

// Adding items to an empty pop-up makes the first one current, so a new pop-up stands at index 0
// until a fill method sets it.
QComboBox* popup(QWidget* parent, const QStringList& items)
{
    auto* box = new QComboBox(parent);
    box->addItems(items);
    return box;
}

// The first `count` entries of a rate table as a pop-up's items, and the index of an item's text (`fallback`
// when none has it).
QStringList rateTexts(const int* table, int count)
{
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << QString::number(table[i]);
    return out;
}

int rateTextIndex(const int* table, int count, const QString& text, int fallback)
{
    // The match is on the exact text: "44100" gives 6 in the sample-rate table, while an empty or
    // unlisted text gives the fallback.
    for (int i = 0; i < count; ++i)
        if (QString::number(table[i]) == text)
            return i;
    return fallback;
}

QStringList rates()
{
    return rateTexts(RecorderMetaController::kSampleRates, 8);
}

// Takes the first entries of the table, so an index means the same rate in a shorter list. The MP3
// and stream pop-ups use all 19; AAC uses 17, which ends at 256.
QStringList bitRates(int count)
{
    return rateTexts(RecorderMetaController::kBitRates, count);
}

// The range 0 to 9 matches the upper bound that showQuality accepts for a stored value.
QSlider* quality(QWidget* parent)
{
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setRange(0, 9);
    return s;
}

int rateIndex(const QString& text, int fallback)
{
    return rateTextIndex(RecorderMetaController::kSampleRates, 8, text, fallback);
}

int bitIndex(const QString& text, int count, int fallback)
{
    return rateTextIndex(RecorderMetaController::kBitRates, count, text, fallback);
}

// Greys out one item of a pop-up or brings it back. The user cannot pick a disabled item, but
// setCurrentIndex still can, and an item that is already current stays current. An index outside
// the list is ignored.
void enableItem(QComboBox* box, int index, bool on)
{
    // The item flags are reached through the standard item model that a QComboBox uses by default;
    // with another model the cast gives null and nothing changes.
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    if (model && index >= 0 && index < model->rowCount())
        model->item(index)->setEnabled(on);
}

// Quality: an integer 9 or below is shown with its stored text; anything else (no metadata too) as 3.
void showQuality(QSlider* slider, QLineEdit* readout, const qxMetaData& m)
{
    if (m.contains(QStringLiteral("Quality")) && qx::intValueOf(m.value(QStringLiteral("Quality"))) <= 9) {
        // The slider moves first: its valueChanged handler writes the plain number into the
        // readout, and the stored text then replaces it.
        slider->setValue(int(qx::intValueOf(m.value(QStringLiteral("Quality")))));
        readout->setText(m.value(QStringLiteral("Quality")));
    } else {
        // The readout is set explicitly as well, because a slider that already stands at 3 emits
        // no change.
        slider->setValue(3);
        readout->setText(QStringLiteral("3"));
    }
}

// Mode: a stored one from 0 to `last`, else 1.
int modeIndex(const qxMetaData& m, qint64 last)
{
    // The value stays 64 bits wide until it has passed the range check, so a huge number cannot
    // wrap round into a valid index.
    const qint64 mode = qx::intValueOf(m.value(QStringLiteral("Mode")));
    return m.contains(QStringLiteral("Mode")) && mode >= 0 && mode <= last ? int(mode) : 1;
}

// The MP3 encoders' bit rates by sample rate: 320 and 384 only above 24000, 8, 16, 24 and 144 only at 24000
// and below.
void limitMp3BitRates(const QComboBox* sampleRate, QComboBox* bitRate)
{
    // Index 4 is 24000, so this is true from 32000 up. Both loops run each time, one enabling and
    // the other disabling, so a change of rate in either direction corrects the whole set. At
    // 22050, for example, 320 and 384 go grey while 8, 16, 24 and 144 can be picked.
    const bool high = sampleRate->currentIndex() > 4;
    for (int i : {17, 18})
        enableItem(bitRate, i, high);
    for (int i : {0, 1, 2, 12})
        enableItem(bitRate, i, !high);
}

} // namespace

// Sets the two dialogs as replaceable callbacks. They read the pane when called, not when created,
// so it does not matter that awakeFromNib builds it later.
RecorderMetaController::RecorderMetaController(QObject* parent) : QObject(parent)
{
    criticalAlert = [this](const QString& message, const QString& text) {
        QMessageBox box(QMessageBox::Critical, message, message, QMessageBox::Ok, pane);
        box.setInformativeText(text);
        box.setWindowModality(Qt::WindowModal);
        // Blocks until the user closes the box, so the caller goes on only after the message has
        // been acknowledged.
        box.exec();
    };
    // Returns an empty string when the user cancels, which locAction takes as no change.
    chooseFolder = [this](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(pane, title, start, QFileDialog::ShowDirsOnly);
    };
}

// The pane is created without a parent, so it is deleted here; its fields, layouts and tabs are
// its children and go with it.
RecorderMetaController::~RecorderMetaController()
{
    delete pane;
}

// Creates all the widgets, gives them their object names and connects their signals last. Only the
// quality sliders are connected earlier, as their rows are built. The widgets hold no recorder
// data until refreshMetaData runs.
void RecorderMetaController::awakeFromNib()
{
    // The pane is as wide as the strip above it: the general settings in five rows of labelled fields, Apply
    // always in view beside the name, and below them the encoder settings in tabs that take the rest of the
    // pane's height; a page taller than that scrolls up and down (never sideways).
    pane = new QWidget;
    auto* top = new QVBoxLayout(pane);
    top->setContentsMargins(3, 2, 3, 3);
    top->setSpacing(2);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(1);
    Name = new QLineEdit(pane);
    QStringList types;
    // The type list's order sets the item indexes, and the switches in TypeAction and ApplyAction
    // rely on it: 0 and 1 are handled as PCM, 2 as MP3, 3 as stream and 4 as AAC.
    for (const char* t : qxrec::kRecorderTypes)
        types << QString::fromLatin1(t);
    Type = popup(pane, types);
    postList = new QCheckBox(QStringLiteral("Make playlist"), pane);
    // Item 0 stands for the mix bus here and after each rebuild of the list; SourceAction and
    // ApplyAction test for index 0, not for the text.
    Source = popup(pane, {QStringLiteral("mix bus")});
    // Input group names can be long: the pop-up keeps its width and lists them whole when opened.
    Source->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    Source->setMinimumContentsLength(4);
    // The item index is the number stored under the key Bus, so Monitor is 0 and Alternate is 3.
    Bus = popup(pane, {QStringLiteral("Monitor"), QStringLiteral("Cue"), QStringLiteral("Main"), QStringLiteral("Alternate")});
    Limit = new QLineEdit(pane);
    Hour = new QLineEdit(pane);
    Minute = new QLineEdit(pane);
    Second = new QLineEdit(pane);
    apply = new QPushButton(QStringLiteral("Apply"), pane);
    grid->addWidget(new QLabel(QStringLiteral("Name"), pane), 0, 0);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(3);
    nameRow->addWidget(Name, 1);
    nameRow->addWidget(apply);
    grid->addLayout(nameRow, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Type"), pane), 1, 0);
    auto* typeRow = new QHBoxLayout;
    typeRow->addWidget(Type);
    typeRow->addStretch(1);
    grid->addLayout(typeRow, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Source"), pane), 2, 0);
    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(3);
    sourceRow->addWidget(Source, 1);
    sourceRow->addWidget(Bus);
    grid->addLayout(sourceRow, 2, 1);
    // Each time field is followed by its unit: the limit in hours, which takes the room its row leaves beside
    // the playlist box and never less than its widest value; on a row of its own, the start time of day in
    // hours, minutes and seconds, two digits each.
    auto timeField = [&](QHBoxLayout* row, QLineEdit* field, const char* unit, const char* name) {
        // Two digits must stay readable however narrow the pane gets; the maximum keeps the field
        // from spreading over the row.
        field->setMinimumWidth(fieldWidthFor(field, QStringLiteral("00")));
        field->setMaximumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 12);
        row->addWidget(field, 1);
        auto* l = new QLabel(QString::fromLatin1(unit), pane);
        l->setObjectName(QString::fromLatin1(name));
        row->addWidget(l);
    };
    grid->addWidget(new QLabel(QStringLiteral("Limit"), pane), 3, 0);
    auto* limitRow = new QHBoxLayout;
    limitRow->setSpacing(3);
    timeField(limitRow, Limit, "h", "LimitUnit");
    // These two limits must come after timeField, which has just set the two-digit ones: the
    // minimum rises to the widest value and the maximum is lifted.
    Limit->setMinimumWidth(fieldWidthFor(Limit, kWidestLimit));
    Limit->setMaximumWidth(QWIDGETSIZE_MAX);
    limitRow->addSpacing(6);
    limitRow->addWidget(postList);
    grid->addLayout(limitRow, 3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Start"), pane), 4, 0);
    auto* startRow = new QHBoxLayout;
    startRow->setSpacing(3);
    timeField(startRow, Hour, "h", "HourUnit");
    timeField(startRow, Minute, "m", "MinuteUnit");
    timeField(startRow, Second, "s", "SecondUnit");
    startRow->addStretch(1);
    grid->addLayout(startRow, 4, 1);
    grid->setColumnStretch(1, 1);
    top->addLayout(grid);

    typeView = new QTabWidget(pane);
    // Every tab stays in view; at large fonts their titles end in an ellipsis rather than scroll away.
    typeView->setUsesScrollButtons(false);
    typeView->setElideMode(Qt::ElideRight);
    // A tab's settings in a form that wraps a row whose field does not fit beside its label.
    auto page = [&](const QString& title) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The page takes the width of the view, so the form sees the real width and can wrap its
        // long rows; there is no sideways scroll bar to fall back on.
        scroll->setWidgetResizable(true);
        auto* tab = new QWidget;
        auto* f = new QFormLayout(tab);
        f->setContentsMargins(2, 2, 2, 1);
        f->setVerticalSpacing(2);
        f->setRowWrapPolicy(QFormLayout::WrapLongRows);
        f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        scroll->setWidget(tab);
        // Tabs are numbered in the order in which the pages are made, and the fill methods select
        // them by number: 0 PCM, 1 MP3, 2 Stream, 3 AAC.
        typeView->addTab(scroll, title);
        return std::pair{tab, f};
    };
    // The folder on one row across the page: its chooser, then the path, which takes the rest of the width.
    auto folderRow = [&](QWidget* tab, QFormLayout* form, QLineEdit*& field, QPushButton*& chooser) {
        // Both parameters are references to the pointers, so these assignments set the
        // controller's own members.
        field = new QLineEdit(tab);
        chooser = new QPushButton(QStringLiteral("Folder..."), tab);
        chooser->setToolTip(QStringLiteral("Choose the folder"));
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        row->addWidget(chooser);
        row->addWidget(field, 1);
        // A row added without a label spans both columns of the form.
        form->addRow(row);
    };
    // The readout follows the slider.
    auto qualityRow = [&](QFormLayout* form, QSlider* slider, QLineEdit* readout) {
        readout->setMaximumWidth(readout->fontMetrics().horizontalAdvance(QStringLiteral("000")) + 16);
        auto* row = new QHBoxLayout;
        row->addWidget(slider, 1);
        row->addWidget(readout);
        form->addRow(QStringLiteral("Quality"), row);
        // The link runs from slider to readout only; text typed into the readout does not move the
        // slider.
        connect(slider, &QSlider::valueChanged, this,
                [readout](int v) { readout->setText(QString::number(v)); });
    };
    {
        auto [tab, f] = page(QStringLiteral("PCM"));
        folderRow(tab, f, rawLocation, rawLocSet);
        // The item index is sent as the stored Mode: 0 for mono, 1 for stereo.
        rawMode = popup(tab, {QStringLiteral("Mono"), QStringLiteral("Stereo")});
        rawSampRate = popup(tab, rates());
        rawSampSize = popup(tab, {QStringLiteral("8"), QStringLiteral("16")});
        f->addRow(QStringLiteral("Mode"), rawMode);
        f->addRow(QStringLiteral("Sample rate"), rawSampRate);
        f->addRow(QStringLiteral("Sample size"), rawSampSize);
    }
    // Shared by the MP3 and Stream tabs; the index is the stored Mode, so modeIndex is called with
    // 3 as the last valid one for both.
    const QStringList mp3Modes{QStringLiteral("Mono"), QStringLiteral("Stereo"), QStringLiteral("Joint stereo"),
                               QStringLiteral("Normal")};
    {
        auto [tab, f] = page(QStringLiteral("MP3"));
        folderRow(tab, f, mp3Location, mp3LocSet);
        mp3Mode = popup(tab, mp3Modes);
        mp3SampRate = popup(tab, rates());
        mp3BitRate = popup(tab, bitRates(19));
        mp3Quality = quality(tab);
        mp3QualityText = new QLineEdit(tab);
        mp3Artist = new QLineEdit(tab);
        mp3Album = new QLineEdit(tab);
        f->addRow(QStringLiteral("Mode"), mp3Mode);
        f->addRow(QStringLiteral("Sample rate"), mp3SampRate);
        f->addRow(QStringLiteral("Bit rate"), mp3BitRate);
        qualityRow(f, mp3Quality, mp3QualityText);
        f->addRow(QStringLiteral("Artist"), mp3Artist);
        f->addRow(QStringLiteral("Album"), mp3Album);
    }
    {
        auto [tab, f] = page(QStringLiteral("Stream"));
        scServer = new QLineEdit(tab);
        scPort = new QLineEdit(tab);
        scPassword = new QLineEdit(tab);
        // Hides the characters on screen only; text() still returns what was typed, and
        // ApplyAction sends that.
        scPassword->setEchoMode(QLineEdit::Password);
        scMode = popup(tab, mp3Modes);
        scSampRate = popup(tab, rates());
        scBitRate = popup(tab, bitRates(19));
        scQuality = quality(tab);
        scQualityText = new QLineEdit(tab);
        scArtist = new QLineEdit(tab);
        scAlbum = new QLineEdit(tab);
        scURL = new QLineEdit(tab);
        scGenre = new QLineEdit(tab);
        scIRC = new QLineEdit(tab);
        scICQ = new QLineEdit(tab);
        scAIM = new QLineEdit(tab);
        scPublic = new QCheckBox(QStringLiteral("Public"), tab);
        f->addRow(QStringLiteral("Server"), scServer);
        f->addRow(QStringLiteral("Port"), scPort);
        f->addRow(QStringLiteral("Password"), scPassword);
        f->addRow(QStringLiteral("Mode"), scMode);
        f->addRow(QStringLiteral("Sample rate"), scSampRate);
        f->addRow(QStringLiteral("Bit rate"), scBitRate);
        qualityRow(f, scQuality, scQualityText);
        f->addRow(QStringLiteral("Artist"), scArtist);
        f->addRow(QStringLiteral("Album"), scAlbum);
        f->addRow(QStringLiteral("URL"), scURL);
        f->addRow(QStringLiteral("Genre"), scGenre);
        f->addRow(QStringLiteral("IRC"), scIRC);
        f->addRow(QStringLiteral("ICQ"), scICQ);
        f->addRow(QStringLiteral("AIM"), scAIM);
        // The empty label keeps the check box in the field column, in line with the fields above
        // it.
        f->addRow(QString(), scPublic);
    }
    {
        auto [tab, f] = page(QStringLiteral("AAC"));
        folderRow(tab, f, aacLocation, aacLocSet);
        aacMode = popup(tab, {QStringLiteral("Mono"), QStringLiteral("Stereo")});
        aacSampRate = popup(tab, rates());
        // Only the first 17 rates, up to 256; the highest index in the AAC ranges is 16 to match.
        aacBitRate = popup(tab, bitRates(17));
        aacQuality = quality(tab);
        aacQualityText = new QLineEdit(tab);
        f->addRow(QStringLiteral("Mode"), aacMode);
        f->addRow(QStringLiteral("Sample rate"), aacSampRate);
        f->addRow(QStringLiteral("Bit rate"), aacBitRate);
        qualityRow(f, aacQuality, aacQualityText);
    }
    // The stretch of 1 gives the tabs the height that the general settings leave over.
    top->addWidget(typeView, 1);

    // The outlets by their names, as a test or a style sheet finds them.
    const std::pair<QWidget*, const char*> outlets[] = {
        {Name, "Name"},
        {Type, "Type"},
        {typeView, "typeView"},
        {postList, "postList"},
        {Source, "Source"},
        {Bus, "Bus"},
        {Limit, "Limit"},
        {Hour, "Hour"},
        {Minute, "Minute"},
        {Second, "Second"},
        {apply, "apply"},
        {rawLocation, "rawLocation"},
        {rawLocSet, "rawLocSet"},
        {rawMode, "rawMode"},
        {rawSampRate, "rawSampRate"},
        {rawSampSize, "rawSampSize"},
        {mp3Location, "mp3Location"},
        {mp3LocSet, "mp3LocSet"},
        {mp3Mode, "mp3Mode"},
        {mp3SampRate, "mp3SampRate"},
        {mp3BitRate, "mp3BitRate"},
        {mp3Quality, "mp3Quality"},
        {mp3QualityText, "mp3QualityText"},
        {mp3Artist, "mp3Artist"},
        {mp3Album, "mp3Album"},
        {aacLocation, "aacLocation"},
        {aacLocSet, "aacLocSet"},
        {aacMode, "aacMode"},
        {aacSampRate, "aacSampRate"},
        {aacBitRate, "aacBitRate"},
        {aacQuality, "aacQuality"},
        {aacQualityText, "aacQualityText"},
        {scServer, "scServer"},
        {scPort, "scPort"},
        {scPassword, "scPassword"},
        {scMode, "scMode"},
        {scSampRate, "scSampRate"},
        {scBitRate, "scBitRate"},
        {scQuality, "scQuality"},
        {scQualityText, "scQualityText"},
        {scArtist, "scArtist"},
        {scAlbum, "scAlbum"},
        {scURL, "scURL"},
        {scGenre, "scGenre"},
        {scIRC, "scIRC"},
        {scICQ, "scICQ"},
        {scAIM, "scAIM"},
        {scPublic, "scPublic"},
    };
    // Each pointer in the table is dereferenced here, so a widget must have been created above
    // before it can be listed.
    for (const auto& [w, name] : outlets)
        w->setObjectName(QString::fromLatin1(name));

    Name->setToolTip(QStringLiteral(
        "Recorder name. Also the file name given to the file based recorders. Name is required for stream encoders. "
        "Can be left blank to use a date-time generated name for file recorders."));
    Limit->setToolTip(QStringLiteral("Recording time limit in hours.\nLeave blank or set to zero for no time limit."));
    Hour->setToolTip(QStringLiteral("Recorder start hour (0-23). ") + kToolTipTime);
    Minute->setToolTip(QStringLiteral("Recorder start minute (0-59). ") + kToolTipTime);
    Second->setToolTip(QStringLiteral("Recorder start seconds (0-59). ") + kToolTipTime);
    for (QLineEdit* f : {rawLocation, mp3Location, aacLocation})
        f->setToolTip(QStringLiteral("Folder path that the recorded file will be saved in."));
    const QString lame = QStringLiteral(
        "LAME/mp3 compression quality: 0 is highest. Higher quality will consume more processor time, increasing the "
        "chance that the recorder will not be able to keep up with audio.");
    mp3Quality->setToolTip(lame);
    scQuality->setToolTip(lame);
    aacQuality->setToolTip(QStringLiteral(
        "mp4/AAC compression quality: 0 is highest. Higher quality will consume more processor time, increasing the "
        "chance that the recorder will not be able to keep up with audio."));
    scServer->setToolTip(QStringLiteral("The shoutcast server address (DNS name or IP number) to send streaming audio to."));
    scPassword->setToolTip(
        QStringLiteral("The password the required by the shoutcast server to authorize the reception of the stream."));
    scPort->setToolTip(QStringLiteral("The port number to use when sending audio to the shoutcast server. This is usually "
                                      "the the shoutcast server access page port + 1."));
    scPublic->setToolTip(QStringLiteral("When checked, the stream is listed in the public stream directory of its "
                                        "shoutcast server."));

    // The connections come after the widgets are built, so adding the first items does not set off
    // these handlers.
    connect(apply, &QPushButton::clicked, this, &RecorderMetaController::ApplyAction);
    // The activated signal comes only from a pick by the user. Code that sets the index must
    // therefore call the handler itself, as refreshMetaData does with TypeAction.
    connect(Type, &QComboBox::activated, this, &RecorderMetaController::TypeAction);
    // Unlike activated, this signal also follows changes made by code, so the bus pop-up keeps up
    // when a refresh selects another source.
    connect(Source, &QComboBox::currentIndexChanged, this, &RecorderMetaController::SourceAction);
    connect(rawLocSet, &QPushButton::clicked, this, [this] { locAction(rawLocation); });
    connect(mp3LocSet, &QPushButton::clicked, this, [this] { locAction(mp3Location); });
    connect(aacLocSet, &QPushButton::clicked, this, [this] { locAction(aacLocation); });
    // These too fire only for the user, which is why the fill methods call the same handlers after
    // setting a rate.
    connect(mp3SampRate, &QComboBox::activated, this, &RecorderMetaController::mp3SampRateAction);
    connect(scSampRate, &QComboBox::activated, this, &RecorderMetaController::csSampRateAction);
    connect(aacSampRate, &QComboBox::activated, this, &RecorderMetaController::aacSampRateAction);
    // The AAC ranges depend on the mode too.
    connect(aacMode, &QComboBox::activated, this, &RecorderMetaController::aacSampRateAction);
}

void RecorderMetaController::setSessionImage(QxSession* s, ServerImage* i)
{
    session = s;
    image = i;
}

// Returns a copy of the recorder's metadata, taken under the mirror's lock and used after it is
// released. The result is empty when no recorder with metadata has been loaded or there is no
// mirror; the tab fillers then show their defaults.
qxMetaData RecorderMetaController::meta() const
{
    if (!m_hasMeta || !m_item || !image)
        return {};
    std::lock_guard lock(image->getLock());
    return m_item->getMetaData();
}

// A stored Path wins, even an empty one; otherwise the server's default recording folder is used,
// or nothing when there is no mirror or no settings. The three file types share the key Path, so
// switching between them keeps the folder.
QString RecorderMetaController::folderOf(const qxMetaData& m) const
{
    if (m.contains(QStringLiteral("Path")))
        return m.value(QStringLiteral("Path"));
    if (!image)
        return QString();
    const auto settings = image->getServerSettings();
    return settings ? settings->value(QStringLiteral("def_record_dir")).toString() : QString();
}

// Loads the recorder with this uid into the pane. A uid of 0, or no mirror, changes nothing. For
// an unknown uid the source list is still rebuilt, but the recorder shown before stays the one
// being edited.
void RecorderMetaController::refreshMetaData(quint32 newUid)
{
    if (newUid == 0 || !image)
        return;
    // The input list first: it waits for the server, which must never happen under the mirror's lock (a
    // notice that needs the lock would hold the reply back for good).
    const QList<QVariantMap> inputs = image->getInputs();
    std::unique_lock lock(image->getLock());
    {
        // Clearing and refilling moves the current index; with signals blocked, SourceAction does
        // not run on a half-built list while the lock is held.
        QSignalBlocker block(Source);
        Source->clear();
        Source->addItem(QStringLiteral("mix bus"));
        for (const QVariantMap& in : inputs)
            Source->addItem(in.value(QStringLiteral("Name")).toString());
    }
    const qxItemPtr item = image->itemByUID(newUid);
    if (!item)
        return;
    // Set only once the item has been found, so uid and m_item always belong together.
    uid = newUid;
    m_item = item;
    const qxMetaData m = item->getMetaData();
    m_hasMeta = !m.isEmpty();
    // The copy is complete, so the lock can go before the widgets are filled. TypeAction at the
    // end reads the metadata again through meta(), which takes the lock itself.
    lock.unlock();
    if (!m_hasMeta)
        return;
    if (m.contains(QStringLiteral("Name"))) {
        Name->setText(m.value(QStringLiteral("Name")));
        // Remembered as the name last loaded; ApplyAction compares against it to warn about a
        // possible file name conflict.
        inName = m.value(QStringLiteral("Name"));
    } else {
        Name->clear();
    }
    // Stored in seconds and shown in hours: 5400 / 3600 gives 1.5. With no stored limit the field
    // offers 2 hours.
    Limit->setText(m.contains(QStringLiteral("Limit"))
                       ? qx::floatText(float(qx::floatValueOf(m.value(QStringLiteral("Limit"))) / 3600.0))
                       : QStringLiteral("2"));
    // A missing key reads as an empty text and leaves the field blank, which stands for an
    // immediate start.
    Hour->setText(m.value(QStringLiteral("Hour")));
    Minute->setText(m.value(QStringLiteral("Minute")));
    Second->setText(m.value(QStringLiteral("Second")));
    // The source as the server holds it: the mix bus (no source, "mixer" or an empty one, as the strip reads
    // it), else the input group of that name, listed after the server's groups when they do not (or do not
    // yet) name it, rather than a blank pop-up.
    const QString source = m.value(QStringLiteral("Source"));
    if (source.isEmpty() || source == QStringLiteral("mixer")) {
        Source->setCurrentIndex(0);
    } else {
        int index = Source->findText(source);
        if (index < 0) {
            QSignalBlocker block(Source);
            Source->addItem(source);
            index = Source->count() - 1;
        }
        Source->setCurrentIndex(index);
    }
    // A missing bus, or one above 3, shows as Main, index 2.
    const qint64 busIndex = qx::intValueOf(m.value(QStringLiteral("Bus")));
    Bus->setCurrentIndex(!m.contains(QStringLiteral("Bus")) || busIndex > 3 ? 2 : int(busIndex));
    // Called directly because the index may not have changed: the rebuilt list already stands at
    // 0, so choosing the mix bus emits no signal and the bus pop-up would keep its earlier
    // visibility.
    SourceAction();
    postList->setChecked(m.contains(QStringLiteral("MakePL")) && qx::intValueOf(m.value(QStringLiteral("MakePL"))) != 0);
    // Without a stored type, AAC (index 4) is assumed. A stored type that is not in the list gives
    // -1: the pop-up goes blank and TypeAction leaves the tabs alone.
    Type->setCurrentIndex(m.contains(QStringLiteral("Type")) ? Type->findText(m.value(QStringLiteral("Type"))) : 4);
    TypeAction(Type->currentIndex());
}

// Brings up the tab that belongs to the type and fills it from the stored metadata, so picking a
// type replaces unsaved edits on that tab. An index outside 0 to 4 does nothing.
void RecorderMetaController::TypeAction(int index)
{
    switch (index) {
    case 0:
    case 1:
        rawMetaData();
        break;
    case 2:
        mp3MetaData();
        break;
    case 3:
        scMetaData();
        break;
    case 4:
        aacMetaData();
        break;
    default:
        break;
    }
}

// The bus matters only when the source is the mix bus; ApplyAction likewise sends it only then.
void RecorderMetaController::SourceAction()
{
    Bus->setVisible(Source->currentIndex() == 0);
}

void RecorderMetaController::rawMetaData()
{
    typeView->setCurrentIndex(0);
    const qxMetaData m = meta();
    // Defaults without metadata: 44100 (index 6), stereo, 16 bits and the server's recording
    // folder.
    if (m.isEmpty()) {
        rawSampRate->setCurrentIndex(6);
        rawMode->setCurrentIndex(1);
        rawSampSize->setCurrentIndex(1);
        rawLocation->setText(folderOf(m));
        return;
    }
    rawLocation->setText(folderOf(m));
    // Only a stored Mode of 0 selects mono; a missing one, or any other number, gives stereo.
    rawMode->setCurrentIndex(!m.contains(QStringLiteral("Mode")) || qx::intValueOf(m.value(QStringLiteral("Mode"))) != 0 ? 1 : 0);
    // Only the exact text "8" selects 8 bits; everything else, a missing key included, shows as
    // 16.
    rawSampSize->setCurrentIndex(m.value(QStringLiteral("SampleSize")) == QStringLiteral("8") ? 0 : 1);
    rawSampRate->setCurrentIndex(rateIndex(m.value(QStringLiteral("SampleRate")), 6));
}

void RecorderMetaController::mp3MetaData()
{
    typeView->setCurrentIndex(1);
    const qxMetaData m = meta();
    // Defaults without metadata: quality 3, 44100 (index 6), 256 (index 16) and stereo.
    if (m.isEmpty()) {
        showQuality(mp3Quality, mp3QualityText, m);
        mp3SampRate->setCurrentIndex(6);
        mp3BitRate->setCurrentIndex(16);
        mp3Mode->setCurrentIndex(1);
        mp3Artist->clear();
        mp3Album->clear();
        mp3Location->setText(folderOf(m));
        return;
    }
    mp3Location->setText(folderOf(m));
    mp3Mode->setCurrentIndex(modeIndex(m, 3));
    mp3SampRate->setCurrentIndex(rateIndex(m.value(QStringLiteral("SampleRate")), 6));
    // Must follow the line that sets the sample rate, since it reads the pop-up's current index to
    // decide which bit rates can be picked.
    mp3SampRateAction();
    mp3Artist->setText(m.value(QStringLiteral("Artist")));
    mp3Album->setText(m.value(QStringLiteral("Album")));
    showQuality(mp3Quality, mp3QualityText, m);
    // Looked up by text: "128" gives index 11, and a missing or unlisted rate gives 16, which is
    // 256.
    mp3BitRate->setCurrentIndex(bitIndex(m.value(QStringLiteral("BitRate")), 19, 16));
}

void RecorderMetaController::scMetaData()
{
    typeView->setCurrentIndex(2);
    const qxMetaData m = meta();
    // A stream has no folder. Its defaults are quality 3, 32000 (index 5), 96 (index 9), stereo
    // and not public.
    if (m.isEmpty()) {
        for (QLineEdit* f : {scServer, scPort, scPassword, scArtist, scAlbum, scURL, scGenre, scIRC, scICQ, scAIM})
            f->clear();
        showQuality(scQuality, scQualityText, m);
        scSampRate->setCurrentIndex(5);
        scBitRate->setCurrentIndex(9);
        scMode->setCurrentIndex(1);
        scPublic->setChecked(false);
        return;
    }
    scServer->setText(m.value(QStringLiteral("Server")));
    scPort->setText(m.value(QStringLiteral("Port")));
    scPassword->setText(m.value(QStringLiteral("Password")));
    scMode->setCurrentIndex(modeIndex(m, 3));
    scSampRate->setCurrentIndex(rateIndex(m.value(QStringLiteral("SampleRate")), 5));
    csSampRateAction();
    scArtist->setText(m.value(QStringLiteral("Artist")));
    scAlbum->setText(m.value(QStringLiteral("Album")));
    showQuality(scQuality, scQualityText, m);
    scBitRate->setCurrentIndex(bitIndex(m.value(QStringLiteral("BitRate")), 19, 9));
    // This key and the three messenger keys are in lower case, unlike the others; ApplyAction
    // writes them in the same spelling, and the two places must agree.
    scURL->setText(m.value(QStringLiteral("url")));
    scGenre->setText(m.value(QStringLiteral("Genre")));
    scIRC->setText(m.value(QStringLiteral("irc")));
    scICQ->setText(m.value(QStringLiteral("icq")));
    scAIM->setText(m.value(QStringLiteral("aim")));
    scPublic->setChecked(qx::intValueOf(m.value(QStringLiteral("Public"))) != 0);
}

void RecorderMetaController::aacMetaData()
{
    typeView->setCurrentIndex(3);
    const qxMetaData m = meta();
    // Defaults without metadata: quality 3, 44100 (index 6), 192 (index 14) and stereo.
    if (m.isEmpty()) {
        showQuality(aacQuality, aacQualityText, m);
        aacSampRate->setCurrentIndex(6);
        aacBitRate->setCurrentIndex(14);
        aacMode->setCurrentIndex(1);
        aacLocation->setText(folderOf(m));
        return;
    }
    aacLocation->setText(folderOf(m));
    // AAC offers only mono and stereo, so the last valid mode is 1; a stored 2 or 3 from an MP3
    // set-up shows as stereo.
    aacMode->setCurrentIndex(modeIndex(m, 1));
    aacSampRate->setCurrentIndex(rateIndex(m.value(QStringLiteral("SampleRate")), 6));
    // Called after both mode and sample rate are set, because the allowed range depends on the two
    // together.
    aacSampRateAction();
    showQuality(aacQuality, aacQualityText, m);
    // Two different fallbacks: a missing bit rate shows as 256 (index 16), while a stored one
    // outside the first 17 entries, such as 320, shows as 192 (index 14).
    aacBitRate->setCurrentIndex(m.contains(QStringLiteral("BitRate")) ? bitIndex(m.value(QStringLiteral("BitRate")), 17, 14)
                                                                       : 16);
}

// Changes only which bit rates can be picked; the current one stays selected.
void RecorderMetaController::mp3SampRateAction()
{
    limitMp3BitRates(mp3SampRate, mp3BitRate);
}

void RecorderMetaController::csSampRateAction()
{
    limitMp3BitRates(scSampRate, scBitRate);
}

// Enables the bit rates that suit the chosen sample rate and mode and greys out the rest. The
// bounds are inclusive item indexes: 44100 (index 6) in stereo has 7 to 16, so 64 to 256, and in
// mono 3 to 15, so 32 to 224.
void RecorderMetaController::aacSampRateAction()
{
    // Item ranges by sample-rate index: mono, stereo.
    static const int ranges[8][2][2] = {{{0, 2}, {1, 6}},  {{1, 4}, {2, 6}},  {{1, 4}, {2, 8}},  {{1, 6}, {3, 10}},
                                        {{1, 6}, {3, 10}}, {{2, 8}, {5, 13}}, {{3, 15}, {7, 16}}, {{3, 15}, {7, 16}}};
    const int rate = aacSampRate->currentIndex();
    // Anything but mono counts as stereo, including a pop-up with no selection.
    const int stereo = aacMode->currentIndex() == 0 ? 0 : 1;
    for (int i = 0; i < aacBitRate->count(); ++i) {
        // The test on the rate comes first and protects the table lookup: with no sample rate
        // selected the index is -1, and all the items are enabled.
        const bool on = rate < 0 || rate > 7 || (i >= ranges[rate][stereo][0] && i <= ranges[rate][stereo][1]);
        enableItem(aacBitRate, i, on);
    }
}

// Acts only when the state changes, so repeated calls with the same value leave the widgets alone.
void RecorderMetaController::setControlsLockedState(bool locked)
{
    if (locked == lockedState)
        return;
    lockedState = locked;
    for (QWidget* w : lockableControls())
        w->setEnabled(!locked);
}

// The tab widget is not in the list, so the user can still turn the pages of a locked recorder and
// read its settings.
QList<QWidget*> RecorderMetaController::lockableControls() const
{
    return {Name,        Type,        postList,    Source,      Bus,         Limit,       Hour,       Minute,
            Second,      apply,       rawLocation, rawLocSet,   rawMode,     rawSampRate, rawSampSize, mp3Location,
            mp3LocSet,   mp3Mode,     mp3SampRate, mp3BitRate,  mp3Quality,  mp3Artist,   mp3Album,   aacLocation,
            aacLocSet,   aacMode,     aacSampRate, aacBitRate,  aacQuality,  scServer,    scPort,     scPassword,
            scMode,      scSampRate,  scBitRate,   scQuality,   scArtist,    scAlbum,     scURL,      scGenre,
            scIRC,       scICQ,       scAIM,       scPublic};
}

// Lets the user pick a folder, starting from the path in the given field or from the home
// directory when that is blank. In a remote session a warning comes first, because the dialog
// browses this machine's disk; the choice can still be made.
void RecorderMetaController::locAction(QLineEdit* pressed)
{
    if (qx::Preferences::boolValue(QStringLiteral("serverRemote")))
        criticalAlert(QStringLiteral("This is a remote session!"),
                      QStringLiteral("A folder you select for saving recording in on this local machine may not exist "
                                     "on the remote system."));
    const QString start = pressed->text().isEmpty() ? QDir::homePath() : pressed->text();
    const QString chosen = chooseFolder(QStringLiteral("Choose a folder to save the file in..."), start);
    if (chosen.isEmpty())
        return;
    // All three file tabs take the folder, not just the one whose button was pressed, so it holds
    // when the type is changed before Apply.
    for (QLineEdit* f : {rawLocation, mp3Location, aacLocation})
        f->setText(chosen);
}

// Needs a session; ApplyAction checks for one before its first command.
void RecorderMetaController::send(const QString& command)
{
    session->SendString(command, nullptr, qx::identityOf(this));
}

// Sends one command of the form setmeta, uid, key, value. Only the value passes through the
// argument helper, so the key must be a plain word without spaces, as the literals in ApplyAction
// are.
void RecorderMetaController::setMeta(const QString& key, const QString& value)
{
    // Typed texts pass the argument helper: a line break would end the command and start another.
    send(QStringLiteral("setmeta ") + qx::uid8(uid) + QLatin1Char(' ') + key + QLatin1Char(' ') + qx::commandArg(value));
}

// Sends the general settings, then those of the selected type, then the command that starts the
// new set-up. Without a loaded recorder or a session it does nothing. Edits on the tabs of other
// types are not sent.
void RecorderMetaController::ApplyAction()
{
    if (uid == 0 || !session)
        return;
    const int type = Type->currentIndex();
    // Only a warning: the settings are sent all the same once it is closed. Streams are left out
    // because they write no file, and a blank name because it cannot clash with the loaded one.
    if (type != qxrec::kStreamType && !Name->text().isEmpty() && Name->text() == inName)
        criticalAlert(QStringLiteral("Possible file name conflict!"),
                      QStringLiteral("This recorder has the same new name setting as it did perviously.  A file with "
                                     "that name MAY already exist.  If the recorder does not initialize, try using a "
                                     "different name."));
    const QString U = qx::uid8(uid);
    setMeta(QStringLiteral("Name"), Name->text());
    setMeta(QStringLiteral("MakePL"), postList->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    // Hours back to seconds, the reverse of refreshMetaData: 1.5 becomes 5400.
    setMeta(QStringLiteral("Limit"), qx::floatText(float(qx::floatValueOf(Limit->text()) * 3600.0)));
    setMeta(QStringLiteral("Hour"), Hour->text());
    setMeta(QStringLiteral("Minute"), Minute->text());
    setMeta(QStringLiteral("Second"), Second->text());
    // The mix bus is stored as the absence of a Source, so the key is deleted rather than set;
    // refreshMetaData reads a missing source the same way. With no selection neither command is
    // sent.
    if (Source->currentIndex() == 0)
        send(QStringLiteral("delmeta ") + U + QStringLiteral(" Source"));
    else if (Source->currentIndex() > 0)
        setMeta(QStringLiteral("Source"), Source->currentText());
    if (Source->currentIndex() == 0)
        setMeta(QStringLiteral("Bus"), QString::number(Bus->currentIndex()));
    // When the stored type is not in the list the index is -1, and nothing is sent that would
    // overwrite it.
    if (type >= 0)
        setMeta(QStringLiteral("Type"), Type->currentText());
    // Turns a pop-up's index back into its rate; no selection gives 44100 instead of reading
    // outside the table.
    auto rate = [](QComboBox* b) {
        const int i = b->currentIndex();
        return QString::number(i >= 0 && i < 8 ? kSampleRates[i] : 44100);
    };
    // The same for bit rates, with the caller's fallback: 256 for MP3 and streams, 192 for AAC.
    auto bits = [](QComboBox* b, int fallback) {
        const int i = b->currentIndex();
        return QString::number(i >= 0 && i < b->count() && i < 19 ? kBitRates[i] : fallback);
    };
    // The cases mirror those in TypeAction, and each one writes the keys that the matching fill
    // method reads; a key added to one side needs its partner on the other.
    switch (type) {
    case 0:
    case 1:
        setMeta(QStringLiteral("Path"), rawLocation->text());
        setMeta(QStringLiteral("Mode"), QString::number(rawMode->currentIndex()));
        setMeta(QStringLiteral("SampleSize"), rawSampSize->currentIndex() == 0 ? QStringLiteral("8") : QStringLiteral("16"));
        setMeta(QStringLiteral("SampleRate"), rate(rawSampRate));
        break;
    case 2:
        setMeta(QStringLiteral("Path"), mp3Location->text());
        setMeta(QStringLiteral("Mode"), QString::number(mp3Mode->currentIndex()));
        setMeta(QStringLiteral("SampleRate"), rate(mp3SampRate));
        setMeta(QStringLiteral("Artist"), mp3Artist->text());
        setMeta(QStringLiteral("Album"), mp3Album->text());
        // The readout's text is sent, not the slider's position, so a stored text that showQuality
        // displayed goes back as it was.
        setMeta(QStringLiteral("Quality"), mp3QualityText->text());
        setMeta(QStringLiteral("BitRate"), bits(mp3BitRate, 256));
        break;
    case 3:
        setMeta(QStringLiteral("Server"), scServer->text());
        setMeta(QStringLiteral("Port"), scPort->text());
        setMeta(QStringLiteral("Password"), scPassword->text());
        setMeta(QStringLiteral("Mode"), QString::number(scMode->currentIndex()));
        setMeta(QStringLiteral("SampleRate"), rate(scSampRate));
        setMeta(QStringLiteral("Quality"), scQualityText->text());
        setMeta(QStringLiteral("BitRate"), bits(scBitRate, 256));
        setMeta(QStringLiteral("Artist"), scArtist->text());
        setMeta(QStringLiteral("Album"), scAlbum->text());
        setMeta(QStringLiteral("url"), scURL->text());
        setMeta(QStringLiteral("Genre"), scGenre->text());
        setMeta(QStringLiteral("irc"), scIRC->text());
        setMeta(QStringLiteral("icq"), scICQ->text());
        setMeta(QStringLiteral("aim"), scAIM->text());
        setMeta(QStringLiteral("Public"), scPublic->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
        break;
    case 4:
        setMeta(QStringLiteral("Path"), aacLocation->text());
        setMeta(QStringLiteral("Mode"), QString::number(aacMode->currentIndex()));
        setMeta(QStringLiteral("SampleRate"), rate(aacSampRate));
        setMeta(QStringLiteral("Quality"), aacQualityText->text());
        setMeta(QStringLiteral("BitRate"), bits(aacBitRate, 192));
        break;
    default:
        break;
    }
    // Comes last, so that every setting above has been sent before the recorder is told to
    // initialize with them.
    send(QStringLiteral("initrec ") + U);
}
