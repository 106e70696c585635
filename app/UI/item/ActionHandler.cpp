/*
 * Ties a closure to a control or menu item through a helper object that is its direct child and is
 * found again by object name. The signal does not call the closure directly: it goes through the
 * same static function that callers may use, which looks up the closure stored at that moment.
 * Setting a closure retires the old helper before a new one is made.
 */
#include "ActionHandler.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

namespace {
constexpr const char* kHolderName = "_tarvexActionHandler";

// Holds the closure and the connection of the action, as a child of the control or item.
class HandlerHolder : public QObject {
  public:
    explicit HandlerHolder(QObject* owner) : QObject(owner) {
        setObjectName(QString::fromLatin1(kHolderName));
    }
    ~HandlerHolder() override { QObject::disconnect(connection); }
    ActionHandler::ControlHandler control;
    ActionHandler::ItemHandler item;
    QMetaObject::Connection connection;
};

// Takes the stored closure away; the holder goes later, since its closure may be the one running now.
void dropHolder(HandlerHolder* holder) {
    if (!holder)
        return;
    QObject::disconnect(holder->connection);
    // Deletion waits for the event loop, so the old holder is still a child until then; without
    // its name, holderOf passes it over and finds the one set next.
    holder->setObjectName(QString());
    holder->deleteLater();
}

HandlerHolder* holderOf(const QObject* owner) {
    if (!owner)
        return nullptr;
    // HandlerHolder declares no Q_OBJECT, so the name, not the type, picks the child: no other
    // direct child may carry it.
    return owner->findChild<HandlerHolder*>(QString::fromLatin1(kHolderName), Qt::FindDirectChildrenOnly);
}

QMetaObject::Connection connectAction(QWidget* control, HandlerHolder* holder) {
    // The raw pointer holds because the holder is the connection's context and the control's
    // child, so the connection ends with it.
    auto fire = [control] { ActionHandler::actionFuncWithControl(control); };
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return QObject::connect(button, &QAbstractButton::clicked, holder, fire);
    if (auto* combo = qobject_cast<QComboBox*>(control))
        return QObject::connect(combo, &QComboBox::activated, holder, fire);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        return QObject::connect(edit, &QLineEdit::returnPressed, holder, fire);
    if (auto* slider = qobject_cast<QAbstractSlider*>(control))
        return QObject::connect(slider, &QAbstractSlider::valueChanged, holder, fire);
    // Each spin box class declares its own valueChanged, which QAbstractSpinBox lacks, hence two
    // casts.
    if (auto* spin = qobject_cast<QSpinBox*>(control))
        return QObject::connect(spin, &QSpinBox::valueChanged, holder, fire);
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(control))
        return QObject::connect(spin, &QDoubleSpinBox::valueChanged, holder, fire);
    // Other widgets get no connection, yet their closure stays stored and runs when
    // actionFuncWithControl is called.
    return {};
}
} // namespace

void ActionHandler::setActionHandler(QWidget* control, ControlHandler handler) {
    if (!control)
        return;
    dropHolder(holderOf(control));
    if (!handler)
        return;
    auto* holder = new HandlerHolder(control);
    holder->control = std::move(handler);
    holder->connection = connectAction(control, holder);
}

ActionHandler::ControlHandler ActionHandler::actionHandler(const QWidget* control) {
    HandlerHolder* holder = holderOf(control);
    return holder ? holder->control : ControlHandler();
}

void ActionHandler::actionFuncWithControl(QWidget* control) {
    // A copy: the closure may replace itself while it runs.
    ControlHandler handler = actionHandler(control);
    if (handler)
        handler(control);
}

void ActionHandler::setActionHandler(QAction* item, ItemHandler handler) {
    if (!item)
        return;
    dropHolder(holderOf(item));
    if (!handler)
        return;
    auto* holder = new HandlerHolder(item);
    holder->item = std::move(handler);
    holder->connection = QObject::connect(item, &QAction::triggered, holder,
                                          [item] { ActionHandler::actionFuncWithItem(item); });
}

ActionHandler::ItemHandler ActionHandler::actionHandler(const QAction* item) {
    HandlerHolder* holder = holderOf(item);
    return holder ? holder->item : ItemHandler();
}

void ActionHandler::actionFuncWithItem(QAction* item) {
    // The copy keeps the closure's captures alive even if it replaces or removes the item's
    // handler while running.
    ItemHandler handler = actionHandler(item);
    if (handler)
        handler(item);
}
