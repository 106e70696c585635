#pragma once

#include <QPointF>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The app's main window: frameless, with a content view that fills it, and its own close, minimise and zoom
// buttons pinned into the content view's top-left corner (14 × 14 at x 19, 39 and 59, 13 points below the
// top) wherever else they get moved, except in full screen. A double click in the top 30 points zooms.
// Being resizable, it is resized by dragging its edges and corners, as a titled window's frame is.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    // Window style bits.
    static constexpr std::uint64_t styleTitled = 0x1;
    static constexpr std::uint64_t styleClosable = 0x2;
    static constexpr std::uint64_t styleMiniaturizable = 0x4;
    static constexpr std::uint64_t styleResizable = 0x8;
    static constexpr std::uint64_t styleFullScreen = 0x4000;
    static constexpr std::uint64_t styleFullSizeContentView = 0x8000;
    // The standard buttons.
    static constexpr int closeButton = 0;
    static constexpr int miniaturizeButton = 1;
    static constexpr int zoomButton = 2;
    // Height of the band at the top that acts as the title bar (double-click zoom, moving the window).
    static constexpr double titleBandHeight = 30.0;
    // Width of the strip along each edge that resizes the window, and the length of a corner's.
    static constexpr int resizeBorder = 4;
    static constexpr int resizeCorner = 12;
    // The application menu's button lies over the content view's top-right corner (28 × 24, 12 points in from
    // the right edge and 10 down from the top); a page whose bar reaches that corner keeps this much free at
    // its right end.
    static constexpr int menuButtonWidth = 28;
    static constexpr int menuButtonHeight = 24;
    static constexpr int menuButtonInset = 12;
    static constexpr int menuButtonTop = 10;
    static constexpr int menuCornerWidth = menuButtonWidth + 2 * menuButtonInset;
    // Where that button lies in a content view (or a page reaching its right edge) of that width.
    static QRect menuButtonRect(int contentWidth) {
        return QRect(contentWidth - menuButtonWidth - menuButtonInset, menuButtonTop, menuButtonWidth,
                     menuButtonHeight);
    }

    explicit MainWindow(const QRect& contentRect = QRect(), std::uint64_t styleMask = 0,
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    // The adopted standard buttons, in the order close, miniaturize, zoom.
    std::vector<QPointer<QPushButton>> buttons;

    std::uint64_t styleMask() const { return styleMask_; }
    void setStyleMask(std::uint64_t mask) { styleMask_ = mask; }

    QWidget* contentView() const { return contentView_.data(); }
    // Replaces the content view; the buttons move to the new one.
    void setContentView(QWidget* view);
    // The standard button of a type, or nullptr.
    QPushButton* standardWindowButton(int type) const;

    void makeKeyAndOrderFront();
    void toggleFullScreen();
    // Zooms the window (maximised or back to its normal size).
    void performZoom();

    // Moves strays among `buttons` back into the content view and pins them.
    void adoptStandardButtons();
    void pinStandardButtons();

    // Whether a click with that count, at that distance below the top edge, zooms the window.
    static bool zoomsOnClick(int clickCount, double distanceFromTop);

    // The strip that resizes the window by those edges (one edge, or two for a corner), or nullptr.
    QWidget* resizeHandle(Qt::Edges edges) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void observeSuperview(QPushButton* button);
    void queueAdoption();
    void updateTitlebar();
    void placeResizeHandles();

    std::uint64_t styleMask_ = 0;
    QPointer<QWidget> contentView_;
    // Where the standard buttons are made: the stand-in for the window's title bar.
    QWidget* titlebar_ = nullptr;
    std::array<QPointer<QPushButton>, 3> standardButtons_;
    std::vector<QWidget*> resizeHandles_;
    std::optional<QPointF> bandPress_;
};
