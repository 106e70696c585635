#pragma once

#include <QLabel>
#include <QPointF>
#include <QUrl>

#include <functional>
#include <optional>

class QDrag;

// An image view from which the user drags a URL (copy only) once the pointer has moved more than
// `dragThreshold` points from where it was pressed, in either direction. Its subviews never take the
// pointer: a press anywhere on the icon is the icon's.
class UrlDragIcon : public QLabel {
    Q_OBJECT
  public:
    explicit UrlDragIcon(QWidget* parent = nullptr);

    qreal dragThreshold = 3.0;
    std::optional<QUrl> url;
    // Called with the operation with which a drag ended.
    std::function<void(Qt::DropAction)> endOperation;

    // Runs the drag session with the operations offered and answers the operation it ended with; the
    // default runs the system's session. Tests replace it.
    std::function<Qt::DropAction(QDrag*, Qt::DropActions)> dragStarter;

    // The operations offered to every destination.
    Qt::DropActions draggingSourceOperationMask() const { return Qt::CopyAction; }
    void draggingSessionEnded(Qt::DropAction operation);

    // True between a press and the end of its tracking (release or threshold crossed).
    bool isTracking() const { return startPoint_.has_value(); }

  protected:
    void childEvent(QChildEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void beginDrag();

    std::optional<QPointF> startPoint_;
};
