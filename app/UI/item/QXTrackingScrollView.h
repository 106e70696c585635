#pragma once

#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QScrollArea>

#include <functional>
#include <optional>

// A scroll view that follows the mouse over its document: docPoint is the mouse location in the
// document's coordinates (for a document that scrolls itself, a table for instance, its content
// coordinates: the viewport position plus the scroll offsets), or nothing while the mouse is outside.
// pointChanged runs after a mouse move or a scroll whenever docPoint changed.
class QXTrackingScrollView : public QScrollArea {
    Q_OBJECT
  public:
    explicit QXTrackingScrollView(QWidget* parent = nullptr);

    std::optional<QRect> area;       // the tracked rectangle, from the first layout on
    QPointF wpoint;                  // the last mouse location in window coordinates
    bool newV = false;               // whether the last update changed docPoint
    std::optional<QPointF> docPoint; // the mouse in document coordinates, or nothing
    std::function<void(QXTrackingScrollView*)> pointChanged;

    // Sets the document view (the scroll area's widget) and watches it.
    void setDocumentView(QWidget* document);
    QWidget* documentView() const { return widget(); }

    // The layout pass: renews the tracking area when there is none or the bounds changed. (Named so
    // because QWidget::layout() is the widget's layout manager.)
    void doLayout();
    // How many tracking areas were made so far (tests).
    int trackingAreaCount() const { return areaCount_; }

    // A mouse move at a location in window coordinates.
    void mouseMovedAt(const QPointF& windowPoint);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void updateTrackingArea();
    void updatePoint();
    void watch(QWidget* widget);
    QPointF documentPointOf(const QPointF& local) const;

    int areaCount_ = 0;
    QPointF lastGlobal_{-1e9, -1e9};
    quint64 lastTimestamp_ = 0;
    QPointer<QWidget> watchedDocument_;
};
