/*
 * Builds the two kinds of label-value row used by the detail panes. Each constructor creates its
 * two fields and then calls setupViews, which must not run again because a widget takes only one
 * layout. Both rows share setupLabel for the left field and differ in how the right one uses its
 * space.
 */
#include "ADWBaseView.h"

#include <QGridLayout>
#include <QHBoxLayout>

namespace {
void setupLabel(QXTextField* label, double minWidth) {
    label->setEditable(false);
    label->setSelectable(false);
    label->setBordered(false);
    label->setBackgroundColor(Qt::transparent);
    label->setDrawsBackground(false);
    // Content hugging and compression resistance 1000: exactly its text's width, never less.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label->setMinimumWidth(int(minWidth));
}
} // namespace

LineLabelView::LineLabelView(QWidget* parent)
    : QWidget(parent), v1(new QXTextField(this)), v2(new QXTextField(this)) {
    setupViews();
}

void LineLabelView::setupViews() {
    setupLabel(v1, v1minWidth);
    v2->setEditable(false);
    v2->setSelectable(true);
    v2->setBordered(false);
    v2->setBackgroundColor(Qt::transparent);
    v2->setDrawsBackground(false);
    // Ignored drops the text's own width from the layout, so a long value cannot widen the window.
    v2->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    v2->setMinimumWidth(0);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(v1, 0, Qt::AlignTop);
    layout->addWidget(v2, 1);
}

TFView::TFView(QWidget* parent)
    : QWidget(parent), v1(new QXTextField(this)), v2(new WrappingTextField(this)) {
    setupViews();
}

void TFView::setupViews() {
    setupLabel(v1, v1minWidth);
    // Replaces the fixed height from setupLabel, so the label can stretch beside a value of
    // several lines.
    v1->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    v2->setSelectable(true);
    v2->setBordered(true);
    v2->setBezeled(true);
    v2->setMaximumNumberOfLines(0);
    // Narrowed and wrapped rather than widening the row; never shorter than its lines or 20 points.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    // A new policy starts without this flag, and layouts ask for a wrapped label's height at a
    // given width only when it is set.
    policy.setHeightForWidth(true);
    v2->setSizePolicy(policy);
    v2->setMinimumWidth(0);
    v2->setMinimumHeight(20);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(v1);
    layout->addWidget(v2, 1);
}
