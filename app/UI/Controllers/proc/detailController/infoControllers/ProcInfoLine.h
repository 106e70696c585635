#pragma once

#include <QTextEdit>
#include <QWidget>

#include <optional>
#include <string>

class KEPLabel;

// One caption/value line of the base information: the caption at least 85 points wide on the left, the
// value beside it, wrapping over as many text lines as it needs (long paths break anywhere) and selectable.
class ProcInfoLine : public QWidget {
    Q_OBJECT
  public:
    // The value: read-only, frameless, as tall as its wrapped text at its width.
    class Value : public QTextEdit {
      public:
        explicit Value(QWidget* parent = nullptr);
        QString stringValue() const { return toPlainText(); }
        void setStringValue(const QString& text);
        // Space above the text, so that its first line sits level with a caption beside it.
        void setTopInset(int top);
        bool hasHeightForWidth() const override { return true; }
        int heightForWidth(int width) const override;
        QSize sizeHint() const override;
        QSize minimumSizeHint() const override;

      protected:
        void resizeEvent(QResizeEvent* event) override;
    };

    explicit ProcInfoLine(const QString& caption, QWidget* parent = nullptr);

    KEPLabel* infoLbl = nullptr;
    Value* infoCLbl = nullptr;
    // The name of the process property that the line shows.
    std::optional<std::string> key;
};
