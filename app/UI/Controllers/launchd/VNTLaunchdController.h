#pragma once

#include "ViewController.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

class QXKLCTableController;
class STBContainer;

// The startup-items tab: a search field and a kind pop-up over the embedded startup-items table. Both filter
// the rows that the table holds; the list is fetched when the table loads and after a change.
class VNTLaunchdController : public ViewController {
    Q_OBJECT
  public:
    explicit VNTLaunchdController(QObject* parent = nullptr);

    // Outlets of the tab's scene.
    QPointer<QWidget> topBar;
    QPointer<QLineEdit> searchF;
    QPointer<QComboBox> combox;
    QPointer<STBContainer> container;
    QPointer<QXKLCTableController> tableController;

    // The kinds of the pop-up, in order; the titles are the values compared with "launchType".
    static QStringList kinds();

    // The tab's scene: the top bar with the search field and the pop-up, over the table's container.
    void loadView() override;
    void viewDidLoad() override;

    void controlTextDidChange(QLineEdit* field);
    void kindChanged(QWidget* sender);
};
