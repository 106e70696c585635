#pragma once
// One row of a detail pane: a fixed label on the left and its value on the right, 5 points after it, the
// value selectable so that it can be copied. LineLabelView is the plain row of one line; TFView is the framed
// row whose value wraps over several lines. Callers set the texts, fonts and colours of both fields.

#include "QXTextField.h"
#include "WrappingTextField.h"

#include <QWidget>

class LineLabelView : public QWidget {
    Q_OBJECT
  public:
    explicit LineLabelView(QWidget* parent = nullptr);

    QXTextField* const v1; // the label: not editable, not selectable, clear
    QXTextField* const v2; // the value: selectable, clear
    // The label's least width when the row is built (later changes do not affect a built row).
    double v1minWidth = 0;

    // Lays the fields out: the label keeps its whole width, the value takes the rest and gives way first.
    void setupViews();
};

class TFView : public QWidget {
    Q_OBJECT
  public:
    explicit TFView(QWidget* parent = nullptr);

    QXTextField* const v1; // the label: not editable, not selectable, clear
    WrappingTextField* const
        v2; // the value: selectable, bordered, bezeled, wrapping, at least 20 points high
    double v1minWidth = 0;

    // Lays the fields out: the label keeps its width from top to bottom; the value narrows and wraps rather
    // than widening the row, and keeps the height its lines need.
    void setupViews();
};
