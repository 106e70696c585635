/*
 * Ties a subview's size to its superview through an event filter object that lives as long as the
 * subview.
 */
#include "ContainerView.h"

#include <QEvent>

namespace {
// Follows the size of one superview for one subview; owned by the subview.
class SizeConstraint : public QObject {
  public:
    SizeConstraint(QWidget* view, QWidget* superview) : QObject(view), view_(view), superview_(superview) {
        superview->installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == superview_ && event->type() == QEvent::Resize)
            apply();
        // Returning false lets the superview handle its own resize as usual.
        return false;
    }

  private:
    void apply() {
        // After the view moves to another parent, the filter stays installed but no longer resizes
        // it.
        if (view_->parentWidget() == superview_)
            view_->resize(superview_->size());
    }

    QWidget* view_;
    QWidget* superview_;
};
} // namespace

ContainerView::ContainerView(QWidget* parent) : QWidget(parent) {}

void ContainerView::addSubview(QWidget* view) {
    if (!view)
        return;
    view->setParent(this);
    // setParent() hides a widget, so it has to be shown again. The constraint comes last because
    // it reads the new parent.
    view->show();
    constrainSizeToSuperview(view);
}

void ContainerView::constrainSizeToSuperview(QWidget* view) {
    if (view && view->parentWidget())
        new SizeConstraint(view, view->parentWidget());
}
