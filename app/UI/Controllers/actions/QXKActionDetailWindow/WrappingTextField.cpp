/*
 * Sets up a QLabel to act as a read-only text field: the constructor applies the starting state
 * through the setters, and the border and bezel flags meet in applyFrame, which derives the frame,
 * margin and background from both.
 */
#include "WrappingTextField.h"

WrappingTextField::WrappingTextField(QWidget* parent) : QLabel(parent) {
    // Plain text keeps a value that contains angle brackets from being rendered as markup.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMaximumNumberOfLines(0);
    setSelectable(false);
}

void WrappingTextField::setStringValue(const std::optional<QString>& value) {
    setText(value.value_or(QString()));
}

void WrappingTextField::setSelectable(bool selectable) {
    selectable_ = selectable;
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}

void WrappingTextField::setBordered(bool bordered) {
    bordered_ = bordered;
    applyFrame();
}

void WrappingTextField::setBezeled(bool bezeled) {
    bezeled_ = bezeled;
    applyFrame();
}

void WrappingTextField::setMaximumNumberOfLines(int lines) {
    // Only one line or many is kept: 3 wraps like 0, and maximumNumberOfLines then reports 0.
    setWordWrap(lines != 1);
}

void WrappingTextField::setTextColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
}

// The bezel wins over the border: both set give a sunken frame, the border alone a plain one, and
// with neither the margin and background are undone too.
void WrappingTextField::applyFrame() {
    if (bezeled_ || bordered_) {
        setFrameStyle(QFrame::StyledPanel | (bezeled_ ? QFrame::Sunken : QFrame::Plain));
        setMargin(2);
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Base);
    } else {
        setFrameStyle(QFrame::NoFrame);
        setMargin(0);
        setAutoFillBackground(false);
    }
}
