/*
 * Places a thin line over a scroll view and keeps it there. attach() creates the line as a sibling
 * of the scroll view, so both share one coordinate system, and a Follower filters the scroll
 * view's events to reposition it. The line's closure sets its colour from the named palette.
 */
#include "TableHeaderLine.h"

#include "LayoutView.h"
#include "NamedColor.h"

#include <QEvent>
#include <QPointer>

namespace {
// Follows the scroll view's frame.
class Follower : public QObject {
  public:
    // Parented to the line, the follower is deleted together with it.
    Follower(QWidget* scrollView, LayoutView* line) : QObject(line), scrollView_(scrollView), line_(line) {
        scrollView->installEventFilter(this);
        place();
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
            place();
        // Returning false lets the scroll view still receive the event.
        return false;
    }

  private:
    void place() {
        // The QPointers turn null when either widget is destroyed.
        if (!scrollView_ || !line_)
            return;
        line_->setGeometry(scrollView_->x(), scrollView_->y(), scrollView_->width(), 1);
        line_->raise();
    }
    QPointer<QWidget> scrollView_;
    QPointer<LayoutView> line_;
};
} // namespace

LayoutView* TableHeaderLine::attach(QWidget* scrollView) {
    if (!scrollView || !scrollView->parentWidget())
        return nullptr;
    auto* line = new LayoutView(scrollView->parentWidget());
    line->setObjectName(QStringLiteral("tableHeaderLine"));
    line->setAutoFillBackground(true);
    line->onLayout = [](LayoutView* view) {
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, NamedColor::color(QStringLiteral("tableHeaderLine")).value_or(Qt::lightGray));
        view->setPalette(palette);
    };
    new Follower(scrollView, line);
    line->layout();
    return line;
}
