/*
 * Builds the refresh button of a page and the page around it. page() makes root, bar and
 * container, with topBar() supplying the bar and a bare button; the caller then gives that button
 * its icon, colours and action with dress(). The button's status drives its background through
 * onStatusChanged, which is called again whenever endPress changes the status.
 */
#include "RefreshButtonLook.h"

#include "ActionHandler.h"
#include "DynamicColor.h"
#include "NamedImage.h"
#include "STBContainer.h"
#include "SVGImageView.h"
#include "StatusButton.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

void RefreshButtonLook::dress(StatusButton* button, std::function<void(StatusButton*)> refresh) {
    if (!button)
        return;
    auto* icon = new SVGImageView(button);
    icon->setObjectName(QStringLiteral("refreshIcon"));
    icon->svgFile = NamedImage::path(QStringLiteral("shuaxin_icon"));
    icon->color = DynamicColor::named(QStringLiteral("tabIconColor"));
    icon->setFixedSize(24, 24);
    icon->setToolTip(QStringLiteral("刷新"));
    // This becomes the button's own layout, so the button must not have one yet: dress a button
    // once.
    auto* centre = new QHBoxLayout(button);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(icon, 0, Qt::AlignCenter);
    button->setText(QString());
    button->setFlat(true);
    button->onStatusChanged = [](StatusButton* b) {
        // Stays transparent for a status other than msIn and msDown. The named colours are
        // resolved at each status change, not once when the button is dressed.
        QColor colour = Qt::transparent;
        if (b->status == msIn)
            colour = DynamicColor::named(QStringLiteral("mouseIn")).resolve();
        else if (b->status == msDown)
            colour = DynamicColor::named(QStringLiteral("mouseDown")).resolve();
        b->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 3px; "
                                        "background-color: rgba(%1, %2, %3, %4); }")
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue())
                             .arg(colour.alpha()));
        return true;
    };
    // Called once by hand so the resting look is there before the first status change.
    button->onStatusChanged(button);
    ActionHandler::setActionHandler(button, [refresh = std::move(refresh)](QWidget* sender) {
        // The cast relies on the sender being the button this handler was set on.
        auto* b = static_cast<StatusButton*>(sender);
        endPress(b);
        if (refresh)
            refresh(b);
    });
}

void RefreshButtonLook::endPress(StatusButton* button) {
    // Another status is left alone, so a button that is no longer down does not get the
    // pointer-inside look.
    if (button && button->status == msDown) {
        button->status = msIn;
        if (button->onStatusChanged)
            button->onStatusChanged(button);
    }
}

QWidget* RefreshButtonLook::topBar(QWidget* parent, StatusButton** button, QHBoxLayout** row) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("topBar"));
    // The margins of 6 above and below leave 32 points for the 30-point button.
    bar->setFixedHeight(44);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(12);
    auto* refresh = new StatusButton(bar);
    refresh->setObjectName(QStringLiteral("freshBtn"));
    refresh->setFixedSize(30, 30);
    layout->addWidget(refresh);
    // Both out pointers may be null if the caller does not need them.
    if (button)
        *button = refresh;
    if (row)
        *row = layout;
    return bar;
}

RefreshButtonLook::Page RefreshButtonLook::page(const QString& containerName) {
    Page page;
    // Has no parent, so the caller takes ownership; the bar and the container go with it.
    page.root = new QWidget();
    auto* layout = new QVBoxLayout(page.root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    page.topBar = topBar(page.root, &page.refresh, &page.row);
    // Needs the layout to be installed on root already, because the container takes its parent
    // from the layout.
    page.container = STBContainer::addBelowBar(layout, page.topBar);
    page.container->setObjectName(containerName);
    return page;
}
