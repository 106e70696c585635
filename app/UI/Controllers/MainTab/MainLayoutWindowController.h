#pragma once

#include "WindowController.h"

#include <QPushButton>

#include <optional>
#include <vector>

// A window controller for a frameless window with a 50-point title band at the top: the close, minimise and
// zoom buttons sit in the band from `buttonOriginX` on, centred in it, and at y 3 in full screen.
class MainLayoutWindowController : public WindowController {
    Q_OBJECT
  public:
    static constexpr double kTitlebarHeight = 50.0;
    static constexpr double buttonOriginX = 20.0;
    static constexpr int closeButton = 0;
    static constexpr int miniaturizeButton = 1;
    static constexpr int zoomButton = 2;

    explicit MainLayoutWindowController(QObject* parent = nullptr);

    // Nothing until the window has loaded; then close, minimise and zoom, in that order.
    std::optional<std::vector<QPushButton*>> buttons;

    void loadWindow() override;
    void windowDidLoad() override;

    void layoutWindowButtons(QWidget* window, bool fullScreen);
    void setWindowButtonsHidden(bool hidden);

    void windowDidEnterFullScreen();
    void windowWillExitFullScreen();
    void windowDidExitFullScreen();
    void windowDidResize();

    // The window's standard button of that type (before `buttons` is filled too).
    QPushButton* standardWindowButton(int type) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPushButton* standard_[3] = {nullptr, nullptr, nullptr};
    bool fullScreen_ = false;
};
