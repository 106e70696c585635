/*
 * Makes a scroll view by registering a factory under a nib name and then loading that name.
 * fromNib() ties the steps together: it registers once, keeps the first scroll view among the
 * loaded objects and deletes the others.
 */
#include "XibScrollView.h"

#include "Nib.h"

#include <mutex>

XibScrollView::XibScrollView(QWidget* parent) : QScrollArea(parent) {}

void XibScrollView::registerNib() {
    Nib::registerNib(QStringLiteral("XibScrollView"), [] {
        auto* view = new XibScrollView();
        view->setFrameShape(QFrame::NoFrame);
        view->setWidgetResizable(true);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        auto* document = new QWidget();
        document->setObjectName(QStringLiteral("documentView"));
        // The scroll area takes ownership of the document, so the view is the only top-level
        // object.
        view->setWidget(document);
        return QList<QObject*>{view};
    });
}

XibScrollView* XibScrollView::fromNib() {
    static std::once_flag once;
    // Runs once per process, so a nib removed later needs an explicit registerNib().
    std::call_once(once, [] { registerNib(); });
    auto objects = Nib::loadTopLevelObjects(QStringLiteral("XibScrollView"));
    XibScrollView* found = nullptr;
    if (objects) {
        for (QObject* object : *objects) {
            auto* view = qobject_cast<XibScrollView*>(object);
            if (view && !found)
                found = view;
            else
                delete object; // top-level objects nobody takes
        }
    }
    return found ? found : new XibScrollView();
}
