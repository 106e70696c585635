#pragma once

#include "QXTextField.h"

#include <QPointer>
#include <QWidget>

#include <any>

// The view of one table cell that builds its controls in code: the owner keeps the row's object in
// `objectValue` and fills the controls itself. `textField`, when the cell has one, is the cell's text.
class NSTableCellView : public QWidget {
    Q_OBJECT
  public:
    explicit NSTableCellView(QWidget* parent = nullptr);

    std::any objectValue;
    QString identifier;

    QXTextField* textField() const { return textField_.data(); }
    void setTextField(QXTextField* field) { textField_ = field; }

  private:
    QPointer<QXTextField> textField_;
};
