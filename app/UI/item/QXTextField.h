#pragma once

#include "AttributedString.h"

#include <QColor>
#include <QLineEdit>

#include <optional>

// The app's text field: an editable field, a selectable label or, when neither editable nor selectable,
// a drawn one-line text that shows an attributed value (background runs) cut by its line-break mode.
class QXTextField : public QLineEdit {
    Q_OBJECT
  public:
    explicit QXTextField(QWidget* parent = nullptr);

    QString stringValue() const { return text(); }
    // Sets the plain text (attributes dropped); nothing is set as the empty text.
    void setStringValue(const std::optional<QString>& value);
    AttributedString attributedStringValue() const;
    void setAttributedStringValue(const AttributedString& value);

    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);
    bool isEditable() const { return editable_; }
    void setEditable(bool editable);
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool selectable);
    // The background; a transparent colour is the clear colour.
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws);
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode);
    int maximumNumberOfLines() const { return maximumNumberOfLines_; }
    void setMaximumNumberOfLines(int lines) { maximumNumberOfLines_ = lines; }
    bool allowsExpansionToolTips() const { return expansionToolTips_; }
    void setAllowsExpansionToolTips(bool allows) { expansionToolTips_ = allows; }
    QColor textColor() const;
    void setTextColor(const QColor& color);

    // Resizes the field to the width its text needs (keeps the height).
    void sizeToFit();
    // Width the current text needs, margins included.
    int fittingWidth() const;
    // Whether the text is cut at the current width.
    bool isTruncated() const;

    QSize sizeHint() const override;
    // A drawn text may be cut down to nothing.
    QSize minimumSizeHint() const override;

  signals:
    // Edits by the user (the field's delegate calls of the original platform).
    void controlTextDidChange(QXTextField* field);
    void controlTextDidEndEditing(QXTextField* field);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    // A drawn text leaves the mouse to the view under it (the table row, the cell).
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    bool drawnByUs() const { return !editable_ && !selectable_; }
    void applyLook();

    AttributedString attributed_;
    bool hasAttributes_ = false;
    bool bordered_ = true;
    bool editable_ = true;
    bool selectable_ = true;
    bool drawsBackground_ = true;
    bool expansionToolTips_ = false;
    QColor backgroundColor_;
    LineBreakMode lineBreakMode_ = LineBreakMode::byClipping;
    int maximumNumberOfLines_ = 1;
};
