#pragma once

#include <QScrollArea>

// A scroll view with nothing of its own, made from the nib "XibScrollView" (a frameless scroll view
// with a resizable document view).
class XibScrollView : public QScrollArea {
    Q_OBJECT
  public:
    explicit XibScrollView(QWidget* parent = nullptr);

    // The first XibScrollView of the nib "XibScrollView" (owned by the caller); a new plain one when the
    // nib cannot be loaded or holds none. The nib is registered by the first call.
    static XibScrollView* fromNib();
    // Registers the nib "XibScrollView" (done by fromNib(); again after a test removed it).
    static void registerNib();
};
