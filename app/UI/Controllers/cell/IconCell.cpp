/*
 * Builds a cell from an image label and a one-line text field in a horizontal layout, and keeps
 * both in step with the values set on it. The search word and the name each lead to
 * updateHighlight(), which chooses between marked and plain text, while the image goes straight to
 * the label. A change to the public `edge` has no effect until updateLayout() is called.
 */
#include "IconCell.h"

#include "TextCell.h"

#include <QContextMenuEvent>

// A virtual call in a constructor reaches this class's setupViews(), not an override; a subclass
// with its own version uses the DeferSetup constructor and calls it itself.
IconCell::IconCell(QWidget* parent) : IconCell(DeferSetup{}, parent) {
    setupViews();
}

IconCell::IconCell(DeferSetup, QWidget* parent) : QWidget(parent) {
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
}

// Only records the field; placing it in the layout is left to setupViews().
void IconCell::setTextField(QXTextField* field) {
    textField_ = field;
}
void IconCell::setImageView(QLabel* view) {
    imageView_ = view;
}

void IconCell::setupViews() {
    auto* field = new QXTextField(this);
    field->setBordered(false);
    field->setBackgroundColor(Qt::transparent);
    field->setEditable(false);
    field->setMaximumNumberOfLines(1);
    field->setSelectable(false);
    field->setLineBreakMode(LineBreakMode::byTruncatingTail);
    field->setAllowsExpansionToolTips(true);
    // May shrink below its text's width (the name is cut), never grows past it.
    field->setMinimumWidth(0);
    field->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setTextField(field);

    auto* image = new QLabel(this);
    image->setFixedSize(16, 16);
    image->setScaledContents(false);
    setImageView(image);

    layout_->addWidget(image, 0, Qt::AlignVCenter);
    layout_->addWidget(field, 0, Qt::AlignVCenter);
    // The stretch takes the width that the name does not need, which keeps icon and name together
    // at the left.
    layout_->addStretch(1);
    updateLayout();
}

void IconCell::setSearchString(const QString& value) {
    searchString_ = value;
    updateHighlight();
}

void IconCell::setDisplayName(const std::optional<QString>& value) {
    displayName_ = value;
    updateHighlight();
}

void IconCell::setImage(const QIcon& image) {
    image_ = image;
    if (imageView_)
        imageView_->setPixmap(image.isNull() ? QPixmap() : image.pixmap(QSize(16, 16)));
}

void IconCell::updateHighlight() {
    // Without a name the field is left as it is, whereas an empty name is written and blanks it.
    if (!displayName_)
        return;
    QXTextField* field = textField();
    if (!field)
        return;
    if (!searchString_.isEmpty() && !displayName_->isEmpty())
        field->setAttributedStringValue(
            TextCell::highlighted(*displayName_, searchString_, field->lineBreakMode()));
    else
        field->setStringValue(*displayName_);
    // The field's maximum width is its size hint, so the layout has to ask for it again after the
    // text changed.
    field->updateGeometry();
}

void IconCell::updateLayout() {
    // The icon's left offset and the text's right bound; nothing else changes.
    QMargins margins = layout_->contentsMargins();
    if (imageView_)
        margins.setLeft(static_cast<int>(edge.left));
    if (textField_)
        margins.setRight(static_cast<int>(edge.right));
    layout_->setContentsMargins(margins);
}

void IconCell::contextMenuEvent(QContextMenuEvent* event) {
    if (QMenu* shown = menuForEvent(event)) {
        // popup() returns at once, so the event is accepted while the menu is still open.
        shown->popup(event->globalPos());
        event->accept();
        return;
    }
    QWidget::contextMenuEvent(event);
}
