/*
 * Loads a view on demand, then turns that widget's events into the appearance and layout hooks.
 * setView() makes the link: it stores the controller in a property of the widget and installs it
 * as event filter, and controllerOfView() reads the property back. The controller tree is kept
 * twice, in parent_ and children_ and as QObject parentage, so adding and removing change both.
 */
#include "ViewController.h"

#include <QEvent>

#include <algorithm>

namespace {
// The controller of a view is kept as a dynamic property of the view.
constexpr const char* kOwnerProperty = "_tarvexViewController";
} // namespace

ViewController::ViewController(QObject* parent) : QObject(parent) {}

ViewController::~ViewController() {
    if (parent_)
        removeFromParentViewController();
    // The QObject base deletes the children after children_ is gone; with parent_ cleared, their
    // destructors do not reach back into it.
    for (ViewController* child : children_)
        child->parent_ = nullptr;
    if (view_) {
        view_->removeEventFilter(this);
        view_->setProperty(kOwnerProperty, QVariant());
        if (!view_->parentWidget())
            delete view_.data();
    }
}

QWidget* ViewController::view() {
    if (!view_ && !loading_) {
        // A call to view() from inside loadView() returns what is set so far instead of loading
        // again.
        loading_ = true;
        loadView();
        if (!view_)
            setView(new QWidget());
        loading_ = false;
        viewDidLoad();
    }
    return view_.data();
}

void ViewController::setView(QWidget* view) {
    if (view_ == view)
        return;
    if (view_) {
        view_->removeEventFilter(this);
        view_->setProperty(kOwnerProperty, QVariant());
    }
    view_ = view;
    if (view_) {
        view_->setProperty(kOwnerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
        view_->installEventFilter(this);
    }
}

void ViewController::loadView() {
    setView(new QWidget());
}

void ViewController::addChildViewController(ViewController* child) {
    if (!child || child == this)
        return;
    // Detach first: removal clears the QObject parent and would undo the setParent() below. Adding
    // A again to [A, B] gives [B, A].
    if (child->parent_)
        child->removeFromParentViewController();
    child->parent_ = this;
    child->setParent(this);
    children_.push_back(child);
}

void ViewController::removeFromParentViewController() {
    if (!parent_)
        return;
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    parent_ = nullptr;
    setParent(nullptr);
}

void ViewController::setStoryboardOrigin(const QString& storyboardName, const QString& identifier) {
    storyboardName_ = storyboardName;
    identifier_ = identifier;
}

ViewController* ViewController::controllerOfView(const QWidget* view) {
    if (!view)
        return nullptr;
    return qobject_cast<ViewController*>(view->property(kOwnerProperty).value<QObject*>());
}

bool ViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_.data()) {
        switch (event->type()) {
        case QEvent::Show:
            // Both hooks run back to back, before the widget handles the event itself.
            viewWillAppear();
            viewDidAppear();
            break;
        case QEvent::Hide:
            viewWillDisappear();
            viewDidDisappear();
            break;
        case QEvent::Resize:
        case QEvent::LayoutRequest:
            viewDidLayout();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
