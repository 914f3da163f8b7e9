#pragma once

#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QWidget;
class QxConsoleController;
class QxSession;
namespace Ui {
class PreferencesWindow;
}

// The preferences window's connection controls: which qxserver to reach (local, or remote directly
// or through an SSH gateway), whether to connect at launch and whether to start a local server when
// none answers. Apply stores the choices, empties the mirror and starts the session again.
class PreferencesController : public QObject {
    Q_OBJECT
public:
    explicit PreferencesController(QObject* parent = nullptr);
    ~PreferencesController() override;

    // Outlets.
    QWidget* PrefWindow = nullptr;
    QxConsoleController* consoleController = nullptr;
    QxSession* session = nullptr;
    // Empties the mirror before a new session starts (set by the application when there is a mirror).
    std::function<void()> emptyImage;

    void loadInterface();
    void awakeFromNib();
    Ui::PreferencesWindow* interface() const { return ui.get(); }
    // The alert that refuses a port outside its range, while there is one (tests press its button).
    QMessageBox* portAlert() const { return m_portAlert; }

    // The server port an empty field stands for (the field's placeholder).
    static constexpr unsigned kDefaultServerPort = 9550;

public slots:
    // Stores the connection choices and starts the session again; refuses, storing nothing, when a port
    // field holds no port: the server port 1 to 65535, the SSH and local tunnel ports 0 to 65535.
    void autoApplyAction();
    void runQxServerAction();

private:
    // Shows the port alert with the rule the field breaks; the field gets the focus when it closes.
    void refusePort(QLineEdit* field, const QString& rule);

    std::unique_ptr<Ui::PreferencesWindow> ui;
    QPointer<QMessageBox> m_portAlert;
    QPointer<QLineEdit> m_portField;
};
