/*
 * Assembles the main window: loadWindow creates it and fills its content view edge to edge with
 * the main content controller's view, and windowDidLoad then enlarges it to the primary screen.
 */
#include "MainWindowController.h"

#include "MainWindow.h"
#include "QXMainController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

MainWindowController::MainWindowController(QObject* parent) : WindowController(parent) {}

MainWindow* MainWindowController::mainWindow() {
    // Null when the window is not a MainWindow.
    return qobject_cast<MainWindow*>(window());
}

void MainWindowController::loadWindow() {
    auto* window = new MainWindow(QRect(), MainWindow::styleTitled | MainWindow::styleClosable |
                                               MainWindow::styleMiniaturizable | MainWindow::styleResizable |
                                               MainWindow::styleFullSizeContentView);
    window->setWindowTitle(QStringLiteral("Tarvex"));
    setView(window);
    auto* content = new QXMainController();
    mainController_ = content;
    addChildViewController(content);
    QWidget* contentView = window->contentView();
    auto* layout = new QVBoxLayout(contentView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content->view());
    // The window buttons sit on top of the content.
    window->pinStandardButtons();
}

void MainWindowController::windowDidLoad() {
    // Without a primary screen the window keeps the size it was created with. The full screen
    // geometry is used, including the parts that a menu bar or dock covers.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window()->resize(screen->geometry().size());
}
