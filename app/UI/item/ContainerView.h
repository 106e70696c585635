#pragma once

#include <QWidget>

// A view that gives every view added through addSubview its own width and height (not its position).
class ContainerView : public QWidget {
    Q_OBJECT
  public:
    explicit ContainerView(QWidget* parent = nullptr);

    void addSubview(QWidget* view);

    // Keeps `view` as wide and as high as its current parent widget for as long as it stays in it.
    static void constrainSizeToSuperview(QWidget* view);
};
