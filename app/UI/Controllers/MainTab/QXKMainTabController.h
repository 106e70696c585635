#pragma once

#include "ViewController.h"

#include "foundation/NotificationCenter.h"

#include <QStackedWidget>
#include <QString>

#include <vector>

// The page switcher: one page per tab, the page's index equal to its tab's tag; it shows no tab control of
// its own and follows "mainTabChanged". A page is the scene its screen registers; until a screen exists,
// its page says that it is not built yet.
class QXKMainTabController : public ViewController {
    Q_OBJECT
  public:
    struct PageScene {
        QString storyboard;
        QString identifier;
        QString title;
    };
    // The six pages, in tab order.
    static const std::vector<PageScene>& pageScenes();

    explicit QXKMainTabController(QObject* parent = nullptr);
    ~QXKMainTabController() override;

    int selectedTabViewItemIndex() const;
    void setSelectedTabViewItemIndex(int index);
    int tabViewItemCount() const;
    // The page at that index (nullptr outside the range).
    QWidget* page(int index) const;

    void loadView() override;
    void viewDidLoad() override;

    // The index that a "mainTabChanged" object selects, when it names one of the six pages.
    static std::optional<int> indexFromObject(const std::any& object);

  private:
    QStackedWidget* stack_ = nullptr;
    ns::NotificationCenter::Token observer_ = 0;
};
