#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// Watches every text view of the app (line edits, text edits, plain-text edits, the editors inside
// combo boxes and search fields) and remembers the last one that was asked for its context menu.
// One instance for the run; its hook is never removed.
class QXTextViewHook : public QObject {
    Q_OBJECT
  public:
    static QXTextViewHook* share();

    QWidget* last() const { return last_.data(); }
    void setLast(QWidget* view) { last_ = view; }

    // Installs the hook on the application (done by the constructor). Without an application the
    // failure is written to the log and nothing is installed.
    void hookStart();

    static bool isTextView(const QObject* object);

    // Marks a text view that is asked for its context menu.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QXTextViewHook();
    QPointer<QWidget> last_;
    bool installed_ = false;
};
