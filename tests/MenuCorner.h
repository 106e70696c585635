#pragma once
// The main window's application menu button lies over the top-right corner of every page: the small widgets
// (controls and texts, not the bars and tables that hold them) of a page laid out at a width, that lie under it.

#include <QCoreApplication>
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

#include "MainWindow.h"

namespace menucorner {

struct Under {
    std::vector<QString> widgets; // class, place and size of each widget under the button
    int nearTop = 0;              // small widgets at the height of the button, under it or not
};

inline Under widgetsUnderTheMenuButton(QWidget* page, int width) {
    page->resize(width, 600);
    QCoreApplication::processEvents();
    const QRect corner = MainWindow::menuButtonRect(width);
    Under under;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->height() > 40 || w->width() > 400)
            continue;
        const QRect r(w->mapTo(page, QPoint(0, 0)), w->size());
        if (r.top() > corner.bottom())
            continue;
        ++under.nearTop;
        if (r.intersects(corner))
            under.widgets.push_back(QStringLiteral("%1 at %2,%3 %4x%5")
                                        .arg(QString::fromLatin1(w->metaObject()->className()))
                                        .arg(r.x())
                                        .arg(r.y())
                                        .arg(r.width())
                                        .arg(r.height()));
    }
    return under;
}

} // namespace menucorner
