#pragma once

class QWidget;
class ViewController;

// Presents a controller's view over the presenting controller's view: 40 points inside its frame, on a
// grey background, fading in to 0.8 over 0.5 s; dismissal fades it out over 0.5 s and then removes it.
class PresentAnimator {
  public:
    PresentAnimator() = default;

    void animatePresentationOfViewController(ViewController* presented, ViewController* presenting);
    void animateDismissalOfViewController(ViewController* presented, ViewController* presenting);

    // The opacity of a view as these animations set it (1 when it has none).
    static double alphaValue(const QWidget* view);
};
