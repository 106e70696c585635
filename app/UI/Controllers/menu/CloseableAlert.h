#pragma once

#include "Alert.h"

#include <QObject>

// An alert whose window has a close button. Closing the window ends its modal run: with the response 1002
// when the alert has a button numbered 1002 (its third), and with `closedResponse` otherwise, so that a
// closed alert never leaves the app in a modal state without a window.
class CloseableAlert : public Alert {
  public:
    static constexpr int kCloseResponse = 1002;
    // The response of a window closed while no button is numbered 1002 (NSModalResponseStop).
    static constexpr int closedResponse = -1000;

    CloseableAlert();
    ~CloseableAlert();

    // Shows the alert modally; the response of the pressed button, or of the close as above.
    int runModal();
    void beginSheetModal(QWidget* window, std::function<void(int)> completion);

    // What the window's close answers: always true; it ends the run with the response of a close.
    bool windowShouldClose();
    // The response that a close of the window gives.
    int responseOfClose() const;

  private:
    class CloseFilter;
    CloseFilter* filter_ = nullptr;
    std::optional<int> closedWith_;
};
