#include "QXSearchFeild.h"

#include "QXTextViewHook.h"

#include <QContextMenuEvent>

QXSearchFeild::QXSearchFeild(QWidget* parent) : QLineEdit(parent) {
    QXTextViewHook::share(); // watching starts before the first context menu
    setClearButtonEnabled(true);
    connect(this, &QLineEdit::selectionChanged, this, &QXSearchFeild::selectionDidChange);
    connect(this, &QLineEdit::cursorPositionChanged, this, [this](int, int now) {
        if (!hasSelectedText())
            selection_ = String::Range{now, 0};
    });
}

String::Range QXSearchFeild::willChangeSelection(QWidget* textView, const String::Range& oldRange,
                                                 const String::Range& newRange) {
    QXTextViewHook* hook = QXTextViewHook::share();
    QWidget* last = hook->last();
    if (last && last == textView) {
        hook->setLast(nullptr);
        if (newRange.length > 0)
            return String::Range{newRange.location + newRange.length, 0};
        return newRange;
    }
    return newRange;
}

void QXSearchFeild::selectionDidChange() {
    if (adjusting_)
        return;
    const String::Range now = hasSelectedText() ? String::Range{selectionStart(), selectionLength()}
                                                : String::Range{cursorPosition(), 0};
    const String::Range result = willChangeSelection(this, selection_, now);
    if (!(result == now)) {
        adjusting_ = true;
        setCursorPosition(static_cast<int>(result.location));
        adjusting_ = false;
    }
    selection_ = result;
}

void QXSearchFeild::contextMenuEvent(QContextMenuEvent* event) {
    // Here a right click selects no word, so there is nothing to undo; what the menu does (Select All)
    // must stand. The hook's mark on this field is dropped before the menu runs.
    QXTextViewHook* hook = QXTextViewHook::share();
    if (hook->last() == this)
        hook->setLast(nullptr);
    QLineEdit::contextMenuEvent(event);
}
