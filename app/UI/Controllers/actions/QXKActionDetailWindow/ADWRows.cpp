/*
 * Appends rows to a pane's layout while collecting their labels, so that alignLabels can size them
 * together once the last row is in.
 */
#include "ADWRows.h"

#include <QBoxLayout>

#include <algorithm>

namespace adwrows {

void styleLabel(QXTextField* label) {
    QColor colour = label->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.7f);
    label->setTextColor(colour);
}

void show(QXTextField* field, const QString& text) {
    if (field)
        field->setStringValue(text);
}

void show(WrappingTextField* field, const QString& text) {
    if (field)
        field->setStringValue(text);
}

QXTextField* Column::line(const QString& label) {
    // Created without a parent: adding the row to the layout gives it to the widget that carries
    // the layout.
    auto* row = new LineLabelView();
    row->v1->setStringValue(label);
    styleLabel(row->v1);
    row->v2->setStringValue(QStringLiteral("--"));
    labels_.push_back(row->v1);
    layout_->addWidget(row);
    return row->v2;
}

WrappingTextField* Column::framed(const QString& label) {
    auto* row = new TFView();
    row->v1->setStringValue(label);
    styleLabel(row->v1);
    labels_.push_back(row->v1);
    layout_->addWidget(row);
    return row->v2;
}

// Labels fitting 40, 62 and 55 all become 62 wide; a row added afterwards keeps its own width.
void Column::alignLabels() {
    int widest = 0;
    for (QXTextField* label : labels_)
        widest = std::max(widest, label->fittingWidth());
    for (QXTextField* label : labels_)
        label->setFixedWidth(widest);
}

} // namespace adwrows
