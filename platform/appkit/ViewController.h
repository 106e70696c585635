#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

// A controller of one view, shaped after the app's view controllers: the view is made on first use
// (loadView, then viewDidLoad), the controller hears when its view appears, disappears and is laid out,
// and it may hold child controllers. Every view knows the controller that owns it (controllerOfView).
//
// Ownership: child controllers are QObject children of their parent controller. The view belongs to the
// widget it is placed in; a view without a parent widget is deleted with its controller.
class ViewController : public QObject {
    Q_OBJECT
  public:
    explicit ViewController(QObject* parent = nullptr);
    ~ViewController() override;

    // The view, loaded on first call (loadView, then viewDidLoad).
    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }
    // Sets the view without loading; the controller becomes its owner (controllerOfView).
    void setView(QWidget* view);

    // Makes the view; the default is a plain QWidget. An override calls setView().
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}
    virtual void viewDidDisappear() {}
    // After each layout pass of the view (a resize or a layout request).
    virtual void viewDidLayout() {}

    // Child controllers. Adding takes the child (it becomes a QObject child of this controller).
    void addChildViewController(ViewController* child);
    void removeFromParentViewController();
    const std::vector<ViewController*>& childViewControllers() const { return children_; }
    ViewController* parentViewController() const { return parent_; }

    QString title() const { return title_; }
    void setTitle(const QString& title) { title_ = title; }

    // Where the controller came from when a storyboard made it (empty otherwise).
    QString identifier() const { return identifier_; }
    QString storyboardName() const { return storyboardName_; }
    void setStoryboardOrigin(const QString& storyboardName, const QString& identifier);

    // The controller whose view is this widget exactly, or nullptr (the view's "next responder").
    static ViewController* controllerOfView(const QWidget* view);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QWidget> view_;
    ViewController* parent_ = nullptr;
    std::vector<ViewController*> children_;
    QString title_;
    QString identifier_;
    QString storyboardName_;
    bool loading_ = false;
};
