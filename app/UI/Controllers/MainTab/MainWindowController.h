#pragma once

#include "WindowController.h"

#include <QPointer>

class MainWindow;
#include "QXMainController.h"

// The controller of the app's main window: a MainWindow whose content is the main content controller, sized
// to the main screen when the window loads.
class MainWindowController : public WindowController {
    Q_OBJECT
  public:
    explicit MainWindowController(QObject* parent = nullptr);

    MainWindow* mainWindow();
    QXMainController* mainController() const { return mainController_.data(); }

    void loadWindow() override;
    void windowDidLoad() override;

  private:
    QPointer<QXMainController> mainController_;
};
