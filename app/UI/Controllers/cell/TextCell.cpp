/*
 * Hosts one text field in a layout, marks search hits in its text and passes its edit signals on
 * to the owner's callbacks. setTextField() is the one place where a field is put into the layout
 * and connected. The static highlighted() does the marking and needs no cell, so delegates can
 * share it.
 */
#include "TextCell.h"

#include "Local.h"
#include "NSColor.h"
#include "String.h"

// The call reaches this class's setupTextField() even when a subclass overrides it, because the
// subclass part does not exist yet.
TextCell::TextCell(QWidget* parent) : TextCell(DeferSetup{}, parent) {
    setupTextField();
}

TextCell::TextCell(DeferSetup, QWidget* parent) : QWidget(parent) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    resize(0, 0);
}

// The field is deleted here, while the cell's members still exist. Left to ~QWidget, it would
// outlive the callbacks that its signals lead to.
TextCell::~TextCell() {
    if (textField_) {
        textField_->setParent(nullptr);
        delete textField_.data();
    }
    textField_.clear();
}

void TextCell::setTextField(QXTextField* field) {
    // Setting the same field again must not connect it twice, or each edit would be reported
    // twice.
    if (textField_ == field)
        return;
    if (textField_) {
        // The replaced field is taken out of the layout and disconnected, but not deleted.
        layout_->removeWidget(textField_.data());
        disconnect(textField_.data(), nullptr, this, nullptr);
    }
    textField_ = field;
    if (field) {
        layout_->addWidget(field, 1, Qt::AlignVCenter);
        connect(field, &QXTextField::controlTextDidChange, this, [this] { controlTextDidChange(); });
        connect(field, &QXTextField::controlTextDidEndEditing, this, [this] { controlTextDidEndEditing(); });
    }
}

void TextCell::setupTextField() {
    auto* field = new QXTextField(this);
    field->setBordered(false);
    field->setBackgroundColor(Qt::transparent);
    field->setEditable(false);
    field->setSelectable(false);
    field->setLineBreakMode(LineBreakMode::byTruncatingTail);
    field->setMinimumWidth(0);
    // With the Ignored policy the text's width does not count: the field fills the cell, and a
    // long text is cut.
    field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setTextField(field);
    makeTextFieldConstraints();
}

// `edge` is read only here, so a later change to it needs another call.
void TextCell::makeTextFieldConstraints() {
    layout_->setContentsMargins(static_cast<int>(edge.left), 0, static_cast<int>(edge.right), 0);
}

QColor TextCell::highlightColor() {
    static const QColor color = NSColor::hex(QStringLiteral("#ffa924")).value_or(QColor(255, 169, 36));
    return color;
}

AttributedString TextCell::highlighted(const QString& text, const QString& word, LineBreakMode mode) {
    AttributedString result(text);
    const QColor color = highlightColor();
    // The search mode is read on each call. If "task" is found in "kernel_task", the hit has
    // location 7 and length 4.
    for (const String::Range& hit : String::ranges(text, word, Local::shared().searchType()))
        result.addBackground(hit.location, hit.length, color);
    result.setLineBreakMode(mode);
    return result;
}

void TextCell::updateHighlight() {
    QXTextField* field = textField();
    if (!field)
        return;
    if (!searchString.isEmpty() && !text.isEmpty())
        field->setAttributedStringValue(highlighted(text, searchString, field->lineBreakMode()));
    else
        field->setStringValue(text);
}

void TextCell::controlTextDidChange() {
    if (didChang)
        didChang(this);
}

void TextCell::controlTextDidEndEditing() {
    if (endEdit)
        endEdit(this);
}
