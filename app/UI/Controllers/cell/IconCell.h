#pragma once

#include "NSEdgeInsets.h"
#include "QXTextField.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <optional>

// A table cell of a 16 x 16 icon followed by one line of text. Setting `searchString` or `displayName`
// redraws the text with the search hits marked as in TextCell; setting `image` shows it. The name is
// cut before the icon is squeezed. A right click anywhere on the cell shows the cell's `menu`.
// Made in code only.
class IconCell : public QWidget {
    Q_OBJECT
  public:
    struct DeferSetup {};

    explicit IconCell(QWidget* parent = nullptr);
    IconCell(DeferSetup, QWidget* parent = nullptr);

    NSEdgeInsets edge;

    QString searchString() const { return searchString_; }
    void setSearchString(const QString& value);
    std::optional<QString> displayName() const { return displayName_; }
    void setDisplayName(const std::optional<QString>& value);
    QIcon image() const { return image_; }
    void setImage(const QIcon& image);

    QMenu* menu() const { return menu_.data(); }
    void setMenu(QMenu* menu) { menu_ = menu; }
    // The menu for any event: the cell's own.
    QMenu* menuForEvent(QEvent*) const { return menu(); }

    QXTextField* textField() const { return textField_.data(); }
    QLabel* imageView() const { return imageView_.data(); }

    // Creates the text field and the 16 x 16 image view before it.
    virtual void setupViews();
    void updateHighlight();
    // Re-applies `edge`: the icon edge.left in from the left, the text at most edge.right in from the right.
    void updateLayout();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void setTextField(QXTextField* field);
    void setImageView(QLabel* view);

  private:
    QString searchString_;
    std::optional<QString> displayName_;
    QIcon image_;
    QPointer<QMenu> menu_;
    QPointer<QXTextField> textField_;
    QPointer<QLabel> imageView_;
    QHBoxLayout* layout_ = nullptr;
};
