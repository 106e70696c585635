/*
 * Manages top-level windows in two ways. An instance uses its own view as the window and swaps
 * content controllers in it, while windowWithContent() builds a self-deleting window around a
 * controller without any WindowController. window() loads the window on demand through loadView()
 * and loadWindow(), so the other methods can call it at any time.
 */
#include "WindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

WindowController::WindowController(QObject* parent) : ViewController(parent) {}

void WindowController::loadView() {
    loadWindow();
}

void WindowController::loadWindow() {
    setView(new QWidget(nullptr, Qt::Window));
}

// The old content view is hidden but stays in the layout, where a hidden widget takes no room.
// Passing nullptr hides the old content and leaves the window title as it was.
void WindowController::setContentViewController(ViewController* controller) {
    QWidget* win = window();
    if (content_ && content_->isViewLoaded())
        content_->view()->hide();
    content_ = controller;
    if (!controller)
        return;
    addChildViewController(controller);
    QWidget* contentView = controller->view();
    // The layout is made on the first call and reused later, since a widget can have just one.
    auto* layout = qobject_cast<QVBoxLayout*>(win->layout());
    if (!layout) {
        layout = new QVBoxLayout(win);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    layout->addWidget(contentView);
    contentView->show();
    if (!controller->title().isEmpty())
        win->setWindowTitle(controller->title());
}

void WindowController::showWindow() {
    QWidget* win = window();
    win->show();
    win->raise();
    win->activateWindow();
}

// A mask of 0xB (titled, closable, resizable) gives a title, a close button and a maximize button
// but no minimize button, and the window can be resized.
QWidget* WindowController::windowWithContent(ViewController* controller, std::uint64_t styleMask) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (styleMask & styleTitled)
        flags |= Qt::WindowTitleHint;
    if (styleMask & styleClosable)
        flags |= Qt::WindowCloseButtonHint;
    if (styleMask & styleMiniaturizable)
        flags |= Qt::WindowMinimizeButtonHint;
    if (styleMask & styleResizable)
        flags |= Qt::WindowMaximizeButtonHint;
    auto* window = new QWidget(nullptr, flags);
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QSize size;
    if (controller) {
        // Parenting the controller to the window ties their lifetimes, so closing the window
        // deletes both.
        controller->setParent(window);
        QWidget* view = controller->view();
        // A view given a size of its own keeps it; otherwise the window takes the view's preferred size.
        size = view->testAttribute(Qt::WA_Resized) ? view->size() : view->sizeHint();
        layout->addWidget(view);
        window->setWindowTitle(controller->title());
    }
    // Without a controller the size is still invalid (-1 by -1), and this raises it to the
    // window's minimum hint.
    size = size.expandedTo(window->minimumSizeHint());
    if (styleMask & styleResizable)
        window->resize(size);
    else
        window->setFixedSize(size);
    return window;
}

void WindowController::showCentered(QWidget* window) {
    if (!window)
        return;
    // The window is shown before it is measured, because frameGeometry() includes the title bar
    // and borders only once the window has a frame.
    window->show();
    window->raise();
    window->activateWindow();
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}
