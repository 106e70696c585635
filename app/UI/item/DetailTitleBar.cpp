/*
 * Builds the bar from a vertical layout holding the title row and the bottom line, and returns it
 * with the caller's label inside. The bar belongs to the given parent, so the parent's destruction
 * also destroys the label.
 */
#include "DetailTitleBar.h"

#include "KEPLabel.h"
#include "ViewAppearance.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

QWidget* DetailTitleBar::make(QWidget* parent, KEPLabel* title) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(38);
    ViewAppearance::set_backgroundColor(bar, DynamicColor::named(QStringLiteral("ProcDetailBG")));
    title->setParent(bar);
    title->setEditable(false);
    QFont bold = QApplication::font();
    bold.setBold(true);
    bold.setPixelSize(12);
    title->setFont(bold);
    auto* titleRow = new QHBoxLayout();
    titleRow->setContentsMargins(20, 0, 20, 0);
    titleRow->addWidget(title);
    auto* line = new QWidget(bar);
    line->setObjectName(QStringLiteral("titleBarLine"));
    ViewAppearance::set_backgroundColor(line, DynamicColor::named(QStringLiteral("LineColor")));
    line->setFixedHeight(1);
    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The line takes 1 of the 38 pixels; the two equal stretches share what the title leaves of
    // the other 37, which centres it above the line.
    layout->addStretch(1);
    layout->addLayout(titleRow);
    layout->addStretch(1);
    layout->addWidget(line);
    return bar;
}
