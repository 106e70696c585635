#include "QXSearchFeild.h"

#include "QXTextViewHook.h"
#include "ReadableColor.h"

#include <QContextMenuEvent>

QXSearchFeild::QXSearchFeild(QWidget* parent) : QLineEdit(parent) {
    QXTextViewHook::share(); // watching starts before the first context menu
    setClearButtonEnabled(true);
    ReadableColor::keepPlaceholderReadable(this);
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
    // The hook has marked this field: a right click selects the word under the pointer, as the platform's
    // text views do, and that selection change is the first one after the menu was asked for, so the rule
    // above turns it into an insertion point after the word. A click that changes no selection (no word
    // there, or inside the selection) leaves the mark unused: it is dropped before the menu runs, so that
    // what the menu does (Select All) stands.
    QXTextViewHook* hook = QXTextViewHook::share();
    if (hook->last() == this) {
        if (event->reason() == QContextMenuEvent::Mouse)
            selectWordAt(event->pos());
        if (hook->last() == this)
            hook->setLast(nullptr);
    }
    QLineEdit::contextMenuEvent(event);
}

void QXSearchFeild::selectWordAt(const QPoint& point) {
    const QString value = text();
    const int at = cursorPositionAt(point);
    if (hasSelectedText() && at >= selectionStart() && at <= selectionEnd())
        return;
    // Past the end of the text there is no word (a point on the last letter's right half also gives the end,
    // but a little to its left it does not).
    if (at == value.size() && cursorPositionAt(point - QPoint(fontMetrics().averageCharWidth(), 0)) == at)
        return;
    auto inWord = [&](int i) {
        return i >= 0 && i < value.size() && (value[i].isLetterOrNumber() || value[i] == u'_');
    };
    int start = at, end = at;
    if (!inWord(start) && inWord(start - 1))
        --start; // just after the word's last letter
    if (!inWord(start))
        return;
    while (inWord(start - 1))
        --start;
    end = start;
    while (inWord(end))
        ++end;
    setSelection(start, end - start);
}
