#pragma once

#include "NSButtonCell.h"

#include <QPushButton>

#include <memory>

// The push button of the filter tables' cells. Without a border it draws no bezel, only its title, through
// its cell (a plain NSButtonCell unless another is set); the cell is highlighted while the button is held.
class CellButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CellButton(QWidget* parent = nullptr);

    // The bezel style (the values of the original platform; 12 is the rounded rectangle).
    int bezelStyle = 1;

    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);

    NSButtonCell* cell() const { return cell_.get(); }
    void setCell(std::shared_ptr<NSButtonCell> cell);

    // The title with its colour; setting the plain title drops the colour.
    ButtonTitle attributedTitle() const;
    void setAttributedTitle(const ButtonTitle& title);
    void setTitle(const QString& title);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::shared_ptr<NSButtonCell> cell_;
    bool bordered_ = true;
    std::optional<QColor> titleColor_;
};
