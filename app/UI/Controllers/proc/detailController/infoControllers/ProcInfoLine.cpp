/*
 * Places a caption beside a read-only text value whose height follows its wrapped text. The
 * caption's size sets the value's top inset once, in the constructor. After that a change of text
 * or inset, or a resize to a width that needs another height, calls updateGeometry, which makes
 * the layout ask heightForWidth again.
 */
#include "ProcInfoLine.h"

#include "KEPLabel.h"

#include <QHBoxLayout>
#include <QTextDocument>

#include <cmath>

ProcInfoLine::Value::Value(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ProcInfoLine::Value::setStringValue(const QString& text) {
    // Setting the same text again would drop the reader's selection.
    if (toPlainText() == text)
        return;
    setPlainText(text);
    updateGeometry();
}

void ProcInfoLine::Value::setTopInset(int top) {
    setViewportMargins(0, top, 0, 0);
    updateGeometry();
}

// Wraps a clone, so that the live document keeps its own text width. Three wrapped lines measuring
// 41.2 give 42, and a top inset of 3 makes 45; an empty value still gets one font line.
int ProcInfoLine::Value::heightForWidth(int width) const {
    std::unique_ptr<QTextDocument> measure(document()->clone());
    measure->setTextWidth(std::max(1, width - viewportMargins().left() - viewportMargins().right()));
    const int lines = int(std::ceil(measure->size().height()));
    return std::max(lines, fontMetrics().height()) + viewportMargins().top();
}

QSize ProcInfoLine::Value::sizeHint() const {
    const int width = std::max(this->width(), 100);
    return {width, heightForWidth(width)};
}

QSize ProcInfoLine::Value::minimumSizeHint() const {
    return {20, fontMetrics().height()};
}

void ProcInfoLine::Value::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    // A new width can change the number of text lines; asking only on a mismatch ends the exchange
    // with the layout once the height fits.
    if (heightForWidth(width()) != height())
        updateGeometry();
}

ProcInfoLine::ProcInfoLine(const QString& caption, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    infoLbl = new KEPLabel(this);
    infoLbl->setStringValue(caption);
    // As wide as its caption, at least 85; the value's first text line level with the caption's.
    const QMargins margins = infoLbl->textMargins() + infoLbl->contentsMargins();
    // With margins of 2 on each side, a caption 60 wide comes to 72 and is raised to 85; one 90
    // wide gets 102.
    infoLbl->setFixedWidth(std::max(85, infoLbl->fontMetrics().horizontalAdvance(caption) + margins.left() +
                                            margins.right() + 8));
    infoCLbl = new Value(this);
    infoCLbl->setTopInset(std::max(0, (infoLbl->sizeHint().height() - infoLbl->fontMetrics().height()) / 2));
    layout->addWidget(infoLbl, 0, Qt::AlignTop);
    layout->addWidget(infoCLbl, 1);
}
