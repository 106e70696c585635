#pragma once

class QWidget;
class ViewController;

// The controller behind a container view's content: the controller of the view's first child widget,
// or nullptr when the view has no child widget or that child is no controller's view.
ViewController* owningViewController(const QWidget* view);
