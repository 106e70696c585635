#pragma once

#include "ADWBaseView.h"

#include <QString>

#include <vector>

class QBoxLayout;

// Builds the label-value rows of a detail pane into a layout, one below the other, and lines their labels up.
namespace adwrows {

class Column {
  public:
    explicit Column(QBoxLayout* layout) : layout_(layout) {}
    // A one-line row; returns its value field.
    QXTextField* line(const QString& label);
    // A framed row whose value wraps; returns its value field.
    WrappingTextField* framed(const QString& label);
    // Gives every label the width of the widest.
    void alignLabels();

  private:
    QBoxLayout* layout_;
    std::vector<QXTextField*> labels_;
};

// The look of a label: the secondary text colour of the palette.
void styleLabel(QXTextField* label);

// Shows a text in a value field, if the field is still there.
void show(QXTextField* field, const QString& text);
void show(WrappingTextField* field, const QString& text);

} // namespace adwrows
