/*
 * Notes which text view was last asked for its context menu, by filtering the events of the whole
 * application. share() makes the one instance, whose constructor installs the filter; eventFilter
 * then picks out text views with isTextView and stores them in last_, which turns null when the
 * view is destroyed.
 */
#include "QXTextViewHook.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QtGlobal>

#include <mutex>

QXTextViewHook* QXTextViewHook::share() {
    static QXTextViewHook* instance = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { instance = new QXTextViewHook(); });
    return instance;
}

QXTextViewHook::QXTextViewHook() {
    hookStart();
}

void QXTextViewHook::hookStart() {
    // Repeated calls install nothing twice. Without an application the flag stays false, so a
    // later call can still succeed.
    if (installed_)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        qWarning("%s", "QXTextViewHook: no application to watch");
        return;
    }
    app->installEventFilter(this);
    installed_ = true;
}

bool QXTextViewHook::isTextView(const QObject* object) {
    if (qobject_cast<const QLineEdit*>(object) || qobject_cast<const QTextEdit*>(object) ||
        qobject_cast<const QPlainTextEdit*>(object))
        return true;
    // The viewport of a text edit receives its mouse events.
    const QObject* parent = object ? object->parent() : nullptr;
    const auto* area = qobject_cast<const QAbstractScrollArea*>(parent);
    // Other children of the edit do not count, just its viewport.
    return area && (qobject_cast<const QTextEdit*>(parent) || qobject_cast<const QPlainTextEdit*>(parent)) &&
           area->viewport() == object;
}

bool QXTextViewHook::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu && isTextView(watched)) {
        QWidget* view = qobject_cast<QWidget*>(watched);
        if (view && !qobject_cast<QLineEdit*>(view) && !qobject_cast<QTextEdit*>(view) &&
            !qobject_cast<QPlainTextEdit*>(view))
            view = view->parentWidget(); // a text edit's viewport stands for the text edit
        last_ = view;
    }
    // The event is observed and goes on to its receiver.
    return false;
}
