#pragma once

#include <QString>

#include <functional>

class QHBoxLayout;
class QWidget;
class STBContainer;
class StatusButton;

// The look and action of the inventory tabs' refresh buttons: the icon "shuaxin_icon" tinted with
// "tabIconColor", 24 by 24 points and centred, tool tip "刷新"; no title and no border; a background that
// follows the pointer ("mouseIn" inside, "mouseDown" pressed, none outside) with corners rounded by 3 points.
// A click first ends the pressed look (back to msIn) and then runs `refresh` with the button.
class RefreshButtonLook {
  public:
    static void dress(StatusButton* button, std::function<void(StatusButton*)> refresh);
    // Ends the pressed look of a button that is down: msIn, then its onStatusChanged.
    static void endPress(StatusButton* button);
    // The inventory pages' top bar: 44 points high, a 30-point button "freshBtn" at its left; `row` gets the
    // bar's row for what follows the button.
    static QWidget* topBar(QWidget* parent, StatusButton** button, QHBoxLayout** row);

    // An inventory page: the top bar over a container named `containerName` that takes the rest of the page
    // and lays out the view it hosts to fill it (its layout has no margins until the page sets some).
    struct Page {
        QWidget* root = nullptr;
        QWidget* topBar = nullptr;
        StatusButton* refresh = nullptr;
        QHBoxLayout* row = nullptr;
        STBContainer* container = nullptr;
    };
    static Page page(const QString& containerName);
};
