#pragma once

#include "String.h"

#include <QLineEdit>

// The search field of the screens. After its context menu was asked for, the first selection change
// in its text becomes an insertion point at the end of the new selection, so that the word a right
// click selects does not stay selected.
class QXSearchFeild : public QLineEdit {
    Q_OBJECT
  public:
    explicit QXSearchFeild(QWidget* parent = nullptr);

    // The selection to use instead of `newRange` when the selection of `textView` is about to change.
    String::Range willChangeSelection(QWidget* textView, const String::Range& oldRange,
                                      const String::Range& newRange);

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void selectionDidChange();
    // Selects the word under the point, unless the point lies in the selection.
    void selectWordAt(const QPoint& point);
    String::Range selection_;
    bool adjusting_ = false;
};
