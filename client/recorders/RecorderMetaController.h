#pragma once

// The recorder set-up pane that unfolds below a recorder strip: what the recorder is (uncompressed file,
// MP3 file, MP3 stream, AAC file), what it records, its name, time limit and start time, and the settings
// of its encoder. Loaded from the recorder's metadata in the mirror; written back as one "setmeta" per
// setting and "initrec". Main thread only.

#include "client/core/qxItem.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSlider;
class QTabWidget;
class QWidget;
class QxSession;
class ServerImage;

class RecorderMetaController : public QObject {
    Q_OBJECT
public:
    static const int kSampleRates[8];
    static const int kBitRates[19];

    explicit RecorderMetaController(QObject* parent = nullptr);
    ~RecorderMetaController() override;

    // Builds the pane's controls and sets their tool tips.
    void awakeFromNib();
    void setSessionImage(QxSession* s, ServerImage* i);
    void setControlsLockedState(bool locked);
    void refreshMetaData(quint32 uid);

    void rawMetaData();
    void mp3MetaData();
    void scMetaData();
    void aacMetaData();
    void ApplyAction();
    void TypeAction(int index);
    void SourceAction();
    void locAction(QLineEdit* pressed);
    void mp3SampRateAction();
    void csSampRateAction();
    void aacSampRateAction();

    // Alerts and the folder panel, replaceable (tests answer them). The alert gets its message and text;
    // the panel its title and start folder and gives the chosen folder, empty for Cancel.
    std::function<void(const QString& message, const QString& text)> criticalAlert;
    std::function<QString(const QString& title, const QString& startFolder)> chooseFolder;

    // Outlets.
    QPointer<QWidget> pane; // may be parented to a strip, which then frees it
    QLineEdit* Name = nullptr;
    QComboBox* Type = nullptr;
    QTabWidget* typeView = nullptr;
    QCheckBox* postList = nullptr;
    QComboBox* Source = nullptr;
    QComboBox* Bus = nullptr;
    QLineEdit *Limit = nullptr, *Hour = nullptr, *Minute = nullptr, *Second = nullptr;
    QPushButton* apply = nullptr;
    QLineEdit* rawLocation = nullptr;
    QPushButton* rawLocSet = nullptr;
    QComboBox *rawMode = nullptr, *rawSampRate = nullptr, *rawSampSize = nullptr;
    QLineEdit* mp3Location = nullptr;
    QPushButton* mp3LocSet = nullptr;
    QComboBox *mp3Mode = nullptr, *mp3SampRate = nullptr, *mp3BitRate = nullptr;
    QSlider* mp3Quality = nullptr;
    QLineEdit *mp3QualityText = nullptr, *mp3Artist = nullptr, *mp3Album = nullptr;
    QLineEdit* aacLocation = nullptr;
    QPushButton* aacLocSet = nullptr;
    QComboBox *aacMode = nullptr, *aacSampRate = nullptr, *aacBitRate = nullptr;
    QSlider* aacQuality = nullptr;
    QLineEdit* aacQualityText = nullptr;
    QLineEdit *scServer = nullptr, *scPort = nullptr, *scPassword = nullptr;
    QComboBox *scMode = nullptr, *scSampRate = nullptr, *scBitRate = nullptr;
    QSlider* scQuality = nullptr;
    QLineEdit *scQualityText = nullptr, *scArtist = nullptr, *scAlbum = nullptr, *scURL = nullptr, *scGenre = nullptr,
              *scIRC = nullptr, *scICQ = nullptr, *scAIM = nullptr;
    QCheckBox* scPublic = nullptr;

    QString inName;
    quint32 uid = 0;
    bool lockedState = false;
    QxSession* session = nullptr;
    ServerImage* image = nullptr;

private:
    // The recorder's metadata as the mirror holds it now (empty when it has none).
    qxMetaData meta() const;
    // The metadata's "Path", else the server's default recording folder.
    QString folderOf(const qxMetaData& m) const;
    void send(const QString& command);
    void setMeta(const QString& key, const QString& value);
    QList<QWidget*> lockableControls() const;

    qxItemPtr m_item; // the record whose metadata the pane was loaded from
    bool m_hasMeta = false;
};
