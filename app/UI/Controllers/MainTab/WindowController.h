#pragma once

#include "ViewController.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>

// A controller of one top-level window, made by storyboards like any scene: its "view" is the window.
// loadWindow() makes the window (the default is a plain window), windowDidLoad() follows; the content view
// controller's view fills the window.
class WindowController : public ViewController {
    Q_OBJECT
  public:
    // Window style bits.
    static constexpr std::uint64_t styleTitled = 0x1;
    static constexpr std::uint64_t styleClosable = 0x2;
    static constexpr std::uint64_t styleMiniaturizable = 0x4;
    static constexpr std::uint64_t styleResizable = 0x8;

    explicit WindowController(QObject* parent = nullptr);

    // The window, made on first use.
    QWidget* window() { return view(); }
    ViewController* contentViewController() const { return content_.data(); }
    // Makes the controller the content: its view fills the window, the window takes its title.
    void setContentViewController(ViewController* controller);
    // Shows the window and brings it to the front.
    void showWindow();

    virtual void loadWindow();
    virtual void windowDidLoad() {}

    // A new window showing `controller`'s view at its size and with its title; the window owns the
    // controller and is deleted when closed. `styleMask` chooses the title-bar buttons; a window without
    // the resizable bit keeps its size.
    static QWidget* windowWithContent(ViewController* controller, std::uint64_t styleMask);
    // Shows, raises, activates and centres the window on its screen.
    static void showCentered(QWidget* window);

  protected:
    void loadView() final;
    void viewDidLoad() final { windowDidLoad(); }

  private:
    QPointer<ViewController> content_;
};
