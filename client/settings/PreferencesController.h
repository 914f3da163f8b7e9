#pragma once

#include <QObject>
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

public slots:
    // Stores the connection choices and starts the session again.
    void autoApplyAction();
    void runQxServerAction();

private:
    std::unique_ptr<Ui::PreferencesWindow> ui;
};
