/*
 * Keeps each view's colours as dynamic properties on the widget itself, so there is no table of
 * views to maintain. Setting a colour installs an event filter when the view has no token, stores
 * the colour and applies it. The filter then reapplies the colours on layout passes and paints the
 * border. Two groups of keys are in play: the dynamic colours as given, and the layer values, of
 * which the two colours are resolved from them and read back when painting.
 */
#include "ViewAppearance.h"

#include "LayoutPass.h"

#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QVariant>

namespace {
constexpr const char* kToken = "_tarvexAspectToken";
constexpr const char* kBackground = "_tarvexBackgroundColor";
constexpr const char* kBorder = "_tarvexBorderColor";
constexpr const char* kLayerBackground = "_tarvexLayerBackgroundColor";
constexpr const char* kLayerBorder = "_tarvexLayerBorderColor";
constexpr const char* kLayerBorderWidth = "_tarvexLayerBorderWidth";
// Used up by the next setter call that finds a view without a token.
bool gFailNextInstall = false;

// Runs updateAppearanceColor before the view lays itself out, and draws the view's border over what the view
// paints. The filter holds the view weakly.
class LayoutHook : public QObject {
  public:
    explicit LayoutHook(QWidget* view) : QObject(view), view_(view) { view->installEventFilter(this); }
    ~LayoutHook() override {
        if (view_)
            view_->removeEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != view_.data() || !view_)
            return false;
        // Applying a colour can set the palette, and a palette change is itself a layout pass;
        // applying_ keeps that from starting another round.
        if (isLayoutPass(event) && !applying_) {
            applying_ = true;
            ViewAppearance::updateAppearanceColor(view_.data());
            applying_ = false;
        }
        if (event->type() == QEvent::Paint && !painting_) {
            const double width = ViewAppearance::layerBorderWidth(view_.data());
            const QColor color = ViewAppearance::layerBorderColor(view_.data());
            if (width > 0 && color.isValid() && color.alpha() > 0) {
                // The view paints itself first; the border goes on top, inside its bounds, as a layer's does.
                painting_ = true;
                // Calling event() directly bypasses the event filters, whereas sending the event
                // would lead back here. The cast is needed because QWidget makes event()
                // protected; the call is virtual and still reaches the view's own override.
                static_cast<QObject*>(view_.data())->event(event);
                painting_ = false;
                QPainter painter(view_.data());
                painter.setRenderHint(QPainter::Antialiasing, true);
                painter.setPen(QPen(color, width));
                painter.setBrush(Qt::NoBrush);
                // A pen is centred on the line it draws, so half the width keeps the stroke
                // inside. With width 4 on a view of 100 by 50, the rectangle runs from (2, 2) to
                // (98, 48) and the left stroke covers x 0 to 4.
                const double inset = width / 2;
                painter.drawRect(QRectF(view_->rect()).adjusted(inset, inset, -inset, -inset));
                // The view has already painted itself above; passing the event on would paint it
                // again, over the border.
                return true;
            }
        }
        return false;
    }

  private:
    QPointer<QWidget> view_;
    bool applying_ = false;
    bool painting_ = false;
};

std::optional<DynamicColor> colorProperty(const QWidget* view, const char* key) {
    const QVariant value = view->property(key);
    // An invalid variant means the colour was never set or has been cleared.
    if (!value.isValid())
        return std::nullopt;
    return value.value<DynamicColor>();
}

void setColor(QWidget* view, const char* key, const std::optional<DynamicColor>& color) {
    if (!view)
        return;
    // The token is what limits a view to one hook. It is checked even when the colour is being
    // cleared, so a clearing call can install the hook too.
    if (!ViewAppearance::aspectToken(view)) {
        if (gFailNextInstall) {
            gFailNextInstall = false; // an installation error is ignored; the next call tries again
        } else {
            ViewAppearance::setAspectToken(view, new LayoutHook(view));
        }
    }
    // An invalid variant removes the dynamic property. Later passes then skip this colour, and
    // what was applied last stays on the view.
    view->setProperty(key, color ? QVariant::fromValue(*color) : QVariant());
    if (color)
        ViewAppearance::updateAppearanceColor(view);
}
} // namespace

QObject* ViewAppearance::aspectToken(const QWidget* view) {
    return view ? view->property(kToken).value<QObject*>() : nullptr;
}

void ViewAppearance::setAspectToken(QWidget* view, QObject* token) {
    // Replaces only the property; a token stored before is not deleted.
    if (view)
        view->setProperty(kToken, token ? QVariant::fromValue(token) : QVariant());
}

std::optional<DynamicColor> ViewAppearance::_backgroundColor(const QWidget* view) {
    return view ? colorProperty(view, kBackground) : std::nullopt;
}

void ViewAppearance::set_backgroundColor(QWidget* view, const std::optional<DynamicColor>& color) {
    setColor(view, kBackground, color);
}

std::optional<DynamicColor> ViewAppearance::_borderColor(const QWidget* view) {
    return view ? colorProperty(view, kBorder) : std::nullopt;
}

void ViewAppearance::set_borderColor(QWidget* view, const std::optional<DynamicColor>& color) {
    setColor(view, kBorder, color);
}

void ViewAppearance::updateAppearanceColor(QWidget* view) {
    if (!view)
        return;
    if (auto background = _backgroundColor(view)) {
        const QColor resolved = background->resolve();
        // Recorded even when the colour does not resolve; the palette is then left alone.
        view->setProperty(kLayerBackground, resolved);
        if (resolved.isValid()) {
            // A view fills its background with the colour of its own background role: the window colour for a
            // plain view, the button colour for a button, the base colour for an editable or item view. The
            // colour goes to all of them, so that each kind of view is filled with it.
            QPalette palette = view->palette();
            bool changed = false;
            for (QPalette::ColorRole role :
                 {QPalette::Window, QPalette::Button, QPalette::Base, view->backgroundRole()}) {
                // Comparing first means that a pass with unchanged colours sets no palette and so
                // causes no palette change event.
                if (palette.color(role) != resolved) {
                    palette.setColor(role, resolved);
                    changed = true;
                }
            }
            if (changed)
                view->setPalette(palette);
            view->setAutoFillBackground(true);
        }
    }
    if (auto border = _borderColor(view)) {
        // Nothing is drawn here: the hook reads this value at the paint event that update()
        // requests.
        view->setProperty(kLayerBorder, border->resolve());
        view->update();
    }
}

QColor ViewAppearance::layerBorderColor(const QWidget* view) {
    return view ? view->property(kLayerBorder).value<QColor>() : QColor();
}

double ViewAppearance::layerBorderWidth(const QWidget* view) {
    return view ? view->property(kLayerBorderWidth).toDouble() : 0;
}

void ViewAppearance::setLayerBorderWidth(QWidget* view, double width) {
    if (!view)
        return;
    // A negative width is stored as 0, which draws no border.
    view->setProperty(kLayerBorderWidth, width > 0 ? width : 0.0);
    view->update();
}

QColor ViewAppearance::layerBackgroundColor(const QWidget* view) {
    return view ? view->property(kLayerBackground).value<QColor>() : QColor();
}

void ViewAppearance::failNextInstallForTesting() {
    gFailNextInstall = true;
}
