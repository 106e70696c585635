/*
 * Draws a push button either as Qt does, when bordered, or as a bare title through a replaceable
 * cell. Title colour and cell live here, while the text stays in QPushButton.
 */
#include "CellButton.h"

#include <QPainter>

CellButton::CellButton(QWidget* parent) : QPushButton(parent), cell_(std::make_shared<NSButtonCell>()) {}

void CellButton::setBordered(bool bordered) {
    bordered_ = bordered;
    setFlat(!bordered);
    update();
}

void CellButton::setCell(std::shared_ptr<NSButtonCell> cell) {
    // A null cell is replaced by a plain one, so cell_ is never null and paintEvent can use it
    // unchecked.
    cell_ = cell ? std::move(cell) : std::make_shared<NSButtonCell>();
    update();
}

ButtonTitle CellButton::attributedTitle() const {
    return ButtonTitle{text(), titleColor_};
}

void CellButton::setAttributedTitle(const ButtonTitle& title) {
    titleColor_ = title.foreground;
    setText(title.string);
    // setText does nothing when the text is unchanged, so a change of colour alone needs this
    // repaint.
    update();
}

void CellButton::setTitle(const QString& title) {
    titleColor_.reset();
    setText(title);
    update();
}

QSize CellButton::sizeHint() const {
    if (bordered_)
        return QPushButton::sizeHint();
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(text()) + 12, metrics.height() + 6);
}

void CellButton::paintEvent(QPaintEvent* event) {
    if (bordered_) {
        QPushButton::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // The held state is handed to the cell at every paint, just before it draws.
    cell_->setHighlighted(isDown() && (cell_->highlightsBy != NSButtonCell::NoCellMask));
    cell_->drawTitle(attributedTitle(), rect(), &painter, this);
}
