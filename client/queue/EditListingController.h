#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QCheckBox;
class QDialog;
class QLineEdit;

// What the operator left in the item edit sheet: the six texts as typed and the two check boxes.
struct EditSheetValues {
    QString duration, segIn, segOut; // time text, or a filler
    QString name, artist, album;
    int fadeState = 0; // 1: the out point is a fade
    int logState = 0;  // 1: do not log the item
};

// The nine lines an edit sends for the item `uid`, in order: "setmeta" of Duration, SegIn, SegOut,
// FadeOut, NoLog, Name, Artist, Album, then "logmeta". Times are read from their time text (a filler or
// any other text gives 0) and written as float text; the three texts lose any line break or NUL, so that
// every line stays one command. The queue window and the mixer's strips both send these.
QStringList editListingCommands(quint32 uid, const EditSheetValues& values);

// The item edit sheet: one application-modal dialog, filled from an item's metadata each time it opens,
// that hands back what the operator typed. The queue window and the player strips share one.
class EditListingController : public QObject {
    Q_OBJECT
public:
    explicit EditListingController(QObject* parent = nullptr);
    ~EditListingController() override;

    // Modal responses.
    static constexpr int kStopped = -1000; // OK
    static constexpr int kAborted = -1001; // Cancel

    // Outlets, made from EditListing.ui.
    QLineEdit* nameField = nullptr;
    QLineEdit* artistField = nullptr;
    QLineEdit* albumField = nullptr;
    QLineEdit* durField = nullptr;
    QLineEdit* seginField = nullptr;
    QLineEdit* segoutField = nullptr;
    QCheckBox* fadeCheck = nullptr;
    QCheckBox* logCheck = nullptr;
    QDialog* window = nullptr;

    // Fills the sheet from the metadata and runs it until OK (kStopped) or Cancel (kAborted). Empty metadata
    // (an item that has none) opens nothing and answers kAborted.
    int startModalSessionWithData(const QVariantMap& meta);
    // Fills the fields only (what startModalSessionWithData does before it runs the sheet).
    void fill(const QVariantMap& meta);
    void okAction();
    void cancelAction();

    QString getDuration() const;
    QString getSegIn() const;
    QString getSegOut() const;
    QString getName() const;
    QString getArtist() const;
    QString getAlbum() const;
    int getFadeState() const;
    int getLogState() const;
    EditSheetValues values() const;

private:
    int m_response = kAborted;
};
