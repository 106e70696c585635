#pragma once

#include <QLabel>

#include <optional>

// A text field whose text wraps over as many lines as it needs (a maximum number of lines of 0) and grows in
// height with it; selectable and framed like a bezeled field when asked. Never editable.
class WrappingTextField : public QLabel {
    Q_OBJECT
  public:
    explicit WrappingTextField(QWidget* parent = nullptr);

    QString stringValue() const { return text(); }
    void setStringValue(const std::optional<QString>& value);

    bool isEditable() const { return false; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool selectable);
    bool isBordered() const { return bordered_; }
    void setBordered(bool bordered);
    bool isBezeled() const { return bezeled_; }
    void setBezeled(bool bezeled);
    // 0: as many lines as the text needs; 1: one line, cut.
    int maximumNumberOfLines() const { return wordWrap() ? 0 : 1; }
    void setMaximumNumberOfLines(int lines);
    void setTextColor(const QColor& color);

  private:
    void applyFrame();
    bool selectable_ = false;
    bool bordered_ = false;
    bool bezeled_ = false;
};
