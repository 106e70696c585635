#pragma once

#include <QEvent>
#include <QObject>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>

// Keeps a view's corners rounded at every size (a layer's corner radius), by masking the view to its rounded
// rectangle. Owned by the view.
class RoundCorners : public QObject {
  public:
    RoundCorners(QWidget* view, qreal radius) : QObject(view), radius_(radius) { view->installEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* view = static_cast<QWidget*>(watched);
            QPainterPath path;
            path.addRoundedRect(QRectF(view->rect()), radius_, radius_);
            view->setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    qreal radius_;
};
