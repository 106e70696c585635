/*
 * Runs a one-line field in two modes: QLineEdit handles painting and the mouse while the field is
 * editable or selectable, and this class does both once it is neither. The setters for border,
 * editing, selection and background store their value and go through applyLook, which turns them
 * into frame, focus policy and palette. An attributed value is kept beside the line edit's plain
 * text; hasAttributes_ tells which of the two is drawn and returned, while widths are measured on
 * the plain text.
 */
#include "QXTextField.h"

#include "PlainToolTip.h"
#include "ReadableColor.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>

namespace {
constexpr int kTextMargin = 2; // left and right room of the drawn text, as the field's own text has
} // namespace

QXTextField::QXTextField(QWidget* parent) : QLineEdit(parent) {
    // textEdited fires for edits by the user and not for setText, so the setters below do not emit
    // controlTextDidChange. The flag falls before the signal, so a listener that reads
    // attributedStringValue() gets the typed text and not the old runs.
    connect(this, &QLineEdit::textEdited, this, [this](const QString&) {
        hasAttributes_ = false;
        emit controlTextDidChange(this);
    });
    connect(this, &QLineEdit::editingFinished, this, [this] { emit controlTextDidEndEditing(this); });
    applyLook();
    // Comes after applyLook so that the first placeholder is judged against the Base colour set
    // there.
    ReadableColor::keepPlaceholderReadable(this);
}

void QXTextField::setStringValue(const std::optional<QString>& value) {
    hasAttributes_ = false;
    attributed_ = AttributedString();
    setText(value.value_or(QString()));
    update();
}

AttributedString QXTextField::attributedStringValue() const {
    return hasAttributes_ ? attributed_ : AttributedString(text());
}

void QXTextField::setAttributedStringValue(const AttributedString& value) {
    // Stored before setText, so a slot on textChanged that asks for the attributed value already
    // gets the new one.
    attributed_ = value;
    hasAttributes_ = true;
    setText(value.string());
    // A value with the same characters but other runs leaves the plain text as it was, so the
    // repaint is asked for here.
    update();
}

void QXTextField::setBordered(bool bordered) {
    bordered_ = bordered;
    applyLook();
}

void QXTextField::setEditable(bool editable) {
    editable_ = editable;
    applyLook();
}

void QXTextField::setSelectable(bool selectable) {
    selectable_ = selectable;
    applyLook();
}

void QXTextField::setBackgroundColor(const QColor& color) {
    backgroundColor_ = color;
    applyLook();
}

void QXTextField::setDrawsBackground(bool draws) {
    drawsBackground_ = draws;
    applyLook();
}

void QXTextField::setLineBreakMode(LineBreakMode mode) {
    lineBreakMode_ = mode;
    update();
}

QColor QXTextField::textColor() const {
    return palette().color(QPalette::Text);
}

void QXTextField::setTextColor(const QColor& color) {
    QPalette p = palette();
    // Without a colour group this sets the colour for the active, inactive and disabled states
    // alike.
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}

// Derives the look from the stored flags and may run again at any time. The setPalette call sends
// a palette change, on which the placeholder keeper checks its colour again.
void QXTextField::applyLook() {
    setFrame(bordered_);
    setReadOnly(!editable_);
    const bool passive = drawnByUs();
    // A drawn text stays out of the tab order; a field that is selectable but not editable is
    // read-only and still takes the focus.
    setFocusPolicy(passive ? Qt::NoFocus : Qt::StrongFocus);
    QPalette p = palette();
    // A fully transparent colour counts as clear even while drawsBackground_ is true.
    const bool clear = !drawsBackground_ || (backgroundColor_.isValid() && backgroundColor_.alpha() == 0);
    if (clear) {
        p.setColor(QPalette::Base, Qt::transparent);
    } else if (backgroundColor_.isValid()) {
        p.setColor(QPalette::Base, backgroundColor_);
    } else {
        // With no colour set, the default palette's Base is put back, which also undoes a colour
        // or transparency from an earlier call.
        p.setColor(QPalette::Base, QPalette().color(QPalette::Base));
    }
    setPalette(p);
    setAutoFillBackground(false);
    update();
}

// Adds up what paintEvent takes away from the width, plus 2 spare pixels. A text 50 wide without
// border or margins needs 50 + 4 + 2 = 56; a frame 1 pixel wide makes it 58.
int QXTextField::fittingWidth() const {
    const QMargins margins = textMargins();
    int frame = 0;
    if (bordered_) {
        QStyleOptionFrame option;
        initStyleOption(&option);
        frame = 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    }
    return fontMetrics().horizontalAdvance(text()) + 2 * kTextMargin + margins.left() + margins.right() +
           frame + 2;
}

bool QXTextField::isTruncated() const {
    // A field exactly as wide as its text needs is not truncated: 56 in 56 fits, 56 in 55 is cut.
    return fittingWidth() > width();
}

void QXTextField::sizeToFit() {
    resize(fittingWidth(), height());
}

QSize QXTextField::sizeHint() const {
    QSize hint = QLineEdit::sizeHint();
    if (drawnByUs())
        hint.setWidth(fittingWidth());
    return hint;
}

QSize QXTextField::minimumSizeHint() const {
    QSize hint = QLineEdit::minimumSizeHint();
    if (drawnByUs())
        hint.setWidth(0);
    return hint;
}

void QXTextField::paintEvent(QPaintEvent* event) {
    if (!drawnByUs()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QRect area = rect();
    if (bordered_) {
        QStyleOptionFrame option;
        initStyleOption(&option);
        style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
        // With a border the style decides where the contents lie, so the text keeps clear of the
        // frame.
        area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    } else if (drawsBackground_ && backgroundColor_.isValid() && backgroundColor_.alpha() > 0) {
        painter.fillRect(rect(), backgroundColor_);
    }
    area = area.marginsRemoved(textMargins());
    // The same inset that fittingWidth counts on both sides; change them together, or a fitted
    // text is cut.
    const QRectF textRect = QRectF(area).adjusted(kTextMargin, 0, -kTextMargin, 0);
    const AttributedString shown = hasAttributes_ ? attributed_ : AttributedString(text());
    const QColor color =
        isEnabled() ? palette().color(QPalette::Text) : palette().color(QPalette::Disabled, QPalette::Text);
    shown.draw(&painter, textRect, font(), color, lineBreakMode_);
}

bool QXTextField::event(QEvent* event) {
    // A tool tip set on the field itself wins over the expansion tip.
    if (event->type() == QEvent::ToolTip && expansionToolTips_ && toolTip().isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (isTruncated())
            QToolTip::showText(help->globalPos(), plainToolTip(text()), this);
        else
            QToolTip::hideText();
        // Handled in both cases, so a text that fits does not pass the request on to its parent.
        return true;
    }
    return QLineEdit::event(event);
}

// An ignored mouse event is offered by Qt to the parent widget, which is how a click on a drawn
// text reaches the row. The other mouse handlers and the context menu work the same way.
void QXTextField::mousePressEvent(QMouseEvent* event) {
    if (drawnByUs())
        event->ignore();
    else
        QLineEdit::mousePressEvent(event);
}

void QXTextField::mouseMoveEvent(QMouseEvent* event) {
    if (drawnByUs())
        event->ignore();
    else
        QLineEdit::mouseMoveEvent(event);
}

void QXTextField::mouseReleaseEvent(QMouseEvent* event) {
    if (drawnByUs())
        event->ignore();
    else
        QLineEdit::mouseReleaseEvent(event);
}

void QXTextField::mouseDoubleClickEvent(QMouseEvent* event) {
    if (drawnByUs())
        event->ignore();
    else
        QLineEdit::mouseDoubleClickEvent(event);
}

void QXTextField::contextMenuEvent(QContextMenuEvent* event) {
    if (drawnByUs())
        event->ignore();
    else
        QLineEdit::contextMenuEvent(event);
}
