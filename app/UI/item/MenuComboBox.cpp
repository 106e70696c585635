/*
 * Replaces the combo box's own list with a QMenu built from objectValues() when the box is pressed
 * or asked for its popup. The chosen action carries its index to clickedWithItem, which selects
 * that item and calls `chenged`.
 */
#include "MenuComboBox.h"

#include <QAction>
#include <QMouseEvent>

MenuComboBox::MenuComboBox(QWidget* parent) : QComboBox(parent) {}

QVariantList MenuComboBox::objectValues() const {
    if (hasOwnValues_)
        return values_;
    QVariantList texts;
    for (int i = 0; i < count(); ++i)
        texts << itemText(i);
    return texts;
}

void MenuComboBox::setObjectValues(const QVariantList& values) {
    values_ = values;
    hasOwnValues_ = true;
    clear();
    for (const QVariant& value : values)
        addItem(value.toString());
}

void MenuComboBox::mousePressEvent(QMouseEvent* event) {
    // The box neither opens its own list nor starts editing on a click.
    event->accept();
    popUpValues();
}

void MenuComboBox::showPopup() {
    popUpValues();
}

void MenuComboBox::popUpValues() {
    const QVariantList values = objectValues();
    // A single value that is not a string means no menu at all, though setObjectValues has added
    // an item for it.
    for (const QVariant& value : values) {
        if (value.typeId() != QMetaType::QString)
            return;
    }
    if (menu_)
        menu_->deleteLater();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (int i = 0; i < values.size(); ++i) {
        QAction* action = menu->addAction(values.at(i).toString());
        action->setData(i); // the entry's tag
        connect(action, &QAction::triggered, this, [this, action] { clickedWithItem(action); });
    }
    menu->setMinimumWidth(static_cast<int>(width() - 4.0));
    menuLocation_ = QPoint(0, static_cast<int>(height() + 3.0));
    menu_ = menu;
    menu->popup(mapToGlobal(menuLocation_));
}

void MenuComboBox::clickedWithItem(QAction* item) {
    if (!item)
        return;
    // Picking the third entry gives index 2. `chenged` is called even when that item was already
    // the current one.
    setCurrentIndex(item->data().toInt());
    if (chenged)
        chenged(this);
}
