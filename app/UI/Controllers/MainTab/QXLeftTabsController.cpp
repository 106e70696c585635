/*
 * Builds a vertical bar of tab buttons and turns a press on one into a notification for the rest
 * of the app. The constructor fills arr from tabEntries(); when the view loads, setupUI() makes
 * one button per entry, stores the entry's tag as a property on it and hands its action to
 * selectTab(). selectTab() is the one place that changes the highlight and posts the tag, for
 * clicks and for the initial selection alike. Because setupUI() ends by selecting tag 0, a
 * listener must be registered before this view is loaded.
 */
#include "QXLeftTabsController.h"

#include "ActionHandler.h"
#include "DynamicColor.h"
#include "NamedColor.h"
#include "NamedImage.h"
#include "SVGImageView.h"
#include "ViewAppearance.h"
#include "foundation/NotificationCenter.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// A tab button sends its action when the mouse goes down, not when it comes up.
class TabButton : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    // Emits clicked() itself and does not call the base class for the left button, so the button
    // never enters its pressed state and a release cannot produce a second click. Other mouse
    // buttons keep the default handling.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) {
            QPushButton::mousePressEvent(event);
            return;
        }
        event->accept();
        emit clicked(false);
    }
    // The base class saw no left press, so it would ignore the release and let it travel on to the
    // parent widget; accepting it here ends it at the button.
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

} // namespace

const std::string& QXLeftTabsController::mainTabChanged() {
    static const std::string name = "mainTabChanged";
    return name;
}

// Tags are kept as decimal text and parsed in setupUI(). They must run in step with the page order
// of the page switcher, since a tag is used there as the page index: "2" has to stay with the
// third page.
std::vector<QMap<QString, QString>> QXLeftTabsController::tabEntries() {
    auto entry = [](const char* name, const char* tag, const char* image) {
        QMap<QString, QString> m;
        m.insert(QStringLiteral("name"), QString::fromUtf8(name));
        m.insert(QStringLiteral("tag"), QString::fromLatin1(tag));
        m.insert(QStringLiteral("image"), QString::fromLatin1(image));
        return m;
    };
    return {entry("进程管理", "0", "jinchengguanli_icon1"),
            entry("进程监控", "1", "jinchengjiankong_icon"),
            entry("网络", "2", "wangluo_icon"),
            entry("启动项", "3", "qidongxiang_icon"),
            entry("设备树", "4", "shebeishu_icon"),
            entry("内核驱动", "5", "neihequdong-icon")};
}

QXLeftTabsController::QXLeftTabsController(QObject* parent) : ViewController(parent), arr(tabEntries()) {}

// Must run once per view: setupUI() appends to buttons without clearing it and installs a new
// layout on the root.
void QXLeftTabsController::viewDidLoad() {
    setupUI();
}

void QXLeftTabsController::setupUI() {
    QWidget* root = view();
    auto* line = new QWidget(root);
    line->setObjectName(QStringLiteral("tabLine"));
    auto* column = new QWidget(root);
    column->setObjectName(QStringLiteral("tabColumn"));
    ViewAppearance::set_backgroundColor(line, DynamicColor::named(QStringLiteral("TabLine")));

    // Line: top, right and bottom of the bar, 1 point wide. Column: from 40 below the top, up to the line.
    auto* outer = new QHBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* columnBox = new QVBoxLayout();
    columnBox->setContentsMargins(0, 40, 0, 0);
    columnBox->setSpacing(0);
    columnBox->addWidget(column);
    // The stretch takes the height left below the buttons, so the column stays at the top instead
    // of spreading out.
    columnBox->addStretch(1);
    outer->addLayout(columnBox, 1);
    line->setFixedWidth(1);
    outer->addWidget(line);

    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const QColor textColour = NamedColor::color(QStringLiteral("sys_textColor")).value_or(QColor(Qt::black));
    for (const auto& entry : arr) {
        auto* button = new TabButton(column);
        button->setFlat(true);
        button->setFocusPolicy(Qt::NoFocus);
        if (entry.contains(QStringLiteral("tag"))) {
            bool ok = false;
            const int tag = entry.value(QStringLiteral("tag")).toInt(&ok, 10);
            // The text "4" becomes the number 4; a tag that is missing or not a decimal number
            // falls back to 0 and so acts as the first tab.
            button->setProperty("tag", ok ? tag : 0);
        } else {
            button->setProperty("tag", 0);
        }
        if (entry.contains(QStringLiteral("image")) && entry.contains(QStringLiteral("name"))) {
            button->setText(QString());
            auto* inner = new QWidget(button);
            inner->setObjectName(QStringLiteral("tabInner"));
            // The icon and label lie on top of the button; without this attribute they could take
            // the press before the button sees it.
            inner->setAttribute(Qt::WA_TransparentForMouseEvents);
            auto* icon = new SVGImageView(inner);
            icon->setObjectName(QStringLiteral("tabIcon"));
            icon->setFixedSize(26, 26);
            auto* text = new QLabel(entry.value(QStringLiteral("name")), inner);
            text->setObjectName(QStringLiteral("tabText"));
            QFont font = text->font();
            font.setPixelSize(13);
            text->setFont(font);
            QPalette palette = text->palette();
            palette.setColor(QPalette::WindowText, textColour);
            text->setPalette(palette);
            text->setAlignment(Qt::AlignHCenter);
            auto* innerBox = new QVBoxLayout(inner);
            innerBox->setContentsMargins(0, 0, 0, 0);
            innerBox->setSpacing(10);
            innerBox->addWidget(icon, 0, Qt::AlignHCenter | Qt::AlignTop);
            innerBox->addWidget(text, 0, Qt::AlignHCenter | Qt::AlignBottom);
            auto* buttonBox = new QVBoxLayout(button);
            buttonBox->setContentsMargins(0, 0, 0, 0);
            buttonBox->addWidget(inner, 0, Qt::AlignCenter);
            const QString path = NamedImage::path(entry.value(QStringLiteral("image")));
            // When no image is found the icon keeps its 26 by 26 space but gets no file, and the
            // label still appears.
            if (!path.isEmpty()) {
                icon->svgFile = path;
                icon->color = DynamicColor::named(QStringLiteral("tabIconColor"));
            }
        }
        buttons.push_back(button);
        // The handler holds a guarded pointer, so a button that outlives this controller does
        // nothing instead of calling into a deleted object.
        QPointer<QXLeftTabsController> weak(this);
        ActionHandler::setActionHandler(button, [weak](QWidget* control) {
            if (!weak)
                return;
            weak->selectTab(control->property("tag").toInt());
        });
        button->setFixedHeight(80);
        stack->addWidget(button);
    }
    selectTab(0);
}

// Goes through all the buttons, so the old highlight is cleared in the same pass that sets the new
// one. A tag that matches no button clears them all and is still posted.
void QXLeftTabsController::selectTab(int64_t tag) {
    for (QPushButton* button : buttons) {
        if (button->property("tag").toLongLong() == tag) {
            ViewAppearance::set_backgroundColor(button, DynamicColor::named(QStringLiteral("TabBgColor")));
        } else {
            ViewAppearance::set_backgroundColor(button, std::nullopt);
            QPalette palette = button->palette();
            palette.setColor(QPalette::Window, Qt::transparent);
            button->setPalette(palette);
            button->setAutoFillBackground(false);
        }
    }
    // The object holds exactly an int64_t; std::any does not convert, so a listener that casts it
    // to int gets nothing.
    ns::NotificationCenter::defaultCenter().post(mainTabChanged(), std::any(tag));
}
