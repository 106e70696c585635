#pragma once

#include "ViewController.h"

#include <QMap>
#include <QPushButton>
#include <QString>

#include <string>
#include <vector>

// The vertical tab bar: six buttons, 80 points high, from 40 points below the top, and a separator line on
// the right. Selecting a tab marks its button and posts "mainTabChanged" with the tag.
class QXLeftTabsController : public ViewController {
    Q_OBJECT
  public:
    // The notification that tells the page switcher which tab was chosen; its object is the tag (int64_t).
    static const std::string& mainTabChanged();

    explicit QXLeftTabsController(QObject* parent = nullptr);

    // The tab entries: "name", "tag" and "image".
    std::vector<QMap<QString, QString>> arr;
    std::vector<QPushButton*> buttons;

    void viewDidLoad() override;
    void setupUI();
    void selectTab(int64_t tag);

    // The tab entries of the app, in order.
    static std::vector<QMap<QString, QString>> tabEntries();
};
