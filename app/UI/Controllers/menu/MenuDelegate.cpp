/*
 * Carries out the application menu's commands. The two window commands share openToolWindow(),
 * which loads a controller from the TOOL storyboard, checks its class, and shows it centred in a
 * new window with the given style. help() opens the web page from the settings, and
 * makeApplicationMenu() ties the entries to these methods.
 */
#include "MenuDelegate.h"

#include "AboutViewController.h"
#include "CheckUpdateController.h"
#include "Storyboard.h"
#include "WindowController.h"
#include "Workspace.h"
#include "foundation/Settings.h"

#include <QApplication>
#include <QUrl>

MenuDelegate::MenuDelegate(QObject* parent) : QObject(parent) {}

QWidget* MenuDelegate::openToolWindow(const QString& identifier, std::uint64_t styleMask) {
    ViewController* controller = nullptr;
    if (auto storyboard = Storyboard::storyboardWithName(QStringLiteral("TOOL")))
        controller = storyboard->instantiateControllerWithIdentifier(identifier);
    // Every identifier other than AboutViewController is checked against CheckUpdateController, so
    // another tool window needs its own case here. A null controller fails either cast.
    const bool expected = identifier == QLatin1String("AboutViewController")
                              ? qobject_cast<AboutViewController*>(controller) != nullptr
                              : qobject_cast<CheckUpdateController*>(controller) != nullptr;
    if (!expected) {
        // Also reached with null after a failed load; deleting null does nothing.
        delete controller;
        controller = nullptr;
    }
    QWidget* window = WindowController::windowWithContent(controller, styleMask);
    WindowController::showCentered(window);
    return window;
}

QWidget* MenuDelegate::about(QObject*) {
    return openToolWindow(QStringLiteral("AboutViewController"),
                          WindowController::styleTitled | WindowController::styleClosable);
}

QWidget* MenuDelegate::checkUpdate(QObject*) {
    return openToolWindow(QStringLiteral("CheckUpdateController"),
                          WindowController::styleTitled | WindowController::styleClosable |
                              WindowController::styleMiniaturizable | WindowController::styleResizable);
}

void MenuDelegate::quit(QObject*) {
    QApplication::quit();
}

void MenuDelegate::help(QObject*) {
    const QUrl url(QString::fromStdString(ns::Settings::shared().webPage()), QUrl::StrictMode);
    // Strict parsing makes a malformed address invalid. A bare host name still parses, as a
    // relative path, and is dropped for its empty scheme.
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    Workspace::openURL(url);
}

QMenu* MenuDelegate::makeApplicationMenu(QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Tarvex"), parent);
    // Passing this as the context drops the connection when the delegate is destroyed, even if the
    // menu lives on.
    menu->addAction(QStringLiteral("关于 Tarvex"), this, [this] { about(); });
    menu->addAction(QStringLiteral("检查更新..."), this, [this] { checkUpdate(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Tarvex 帮助"), this, [this] { help(); });
    menu->addSeparator();
    QAction* quitAction = menu->addAction(QStringLiteral("退出 Tarvex"), this, [this] { quit(); });
    quitAction->setShortcut(QKeySequence::Quit);
    return menu;
}
