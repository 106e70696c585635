#include "Alert.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace {
Alert::ModalHandler& modalHandler() {
    static Alert::ModalHandler handler;
    return handler;
}
} // namespace

Alert::Alert() : box_(new QMessageBox()) {
    box_->setIcon(QMessageBox::Warning);
    box_->setTextFormat(Qt::PlainText);
}

Alert::~Alert() {
    QObject::disconnect(sheetConnection_);
    if (!box_)
        return;
    if (sheetRunning_) {
        // The sheet may be inside its own signal: let the event loop delete it.
        box_->deleteLater();
    } else {
        delete box_.data();
    }
}

QString Alert::messageText() const {
    return box_->text();
}
void Alert::setMessageText(const QString& text) {
    box_->setText(text);
    keepLabelsPlain();
}
QString Alert::informativeText() const {
    return box_->informativeText();
}
void Alert::setInformativeText(const QString& text) {
    box_->setInformativeText(text);
    keepLabelsPlain();
}

void Alert::keepLabelsPlain() {
    // The texts name processes and files: shown as written, never as HTML with links. The box makes its
    // informative label only when the text is first set, and makes it rich-text capable.
    for (QLabel* label : box_->findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
}

void Alert::keepTextsWhole() {
    for (QLabel* label : box_->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->wordWrap())
            continue;
        const QFontMetrics metrics(label->font());
        int widest = 0;
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        if (widest <= kUnbrokenWidth)
            label->setWordWrap(false);
    }
}

void Alert::setAlertStyle(Style style) {
    style_ = style;
    switch (style) {
    case Style::warning:
        box_->setIcon(QMessageBox::Warning);
        break;
    case Style::informational:
        box_->setIcon(QMessageBox::Information);
        break;
    case Style::critical:
        box_->setIcon(QMessageBox::Critical);
        break;
    }
}

QAbstractButton* Alert::addButtonWithTitle(const QString& title) {
    // Every button keeps its role, so that the buttons stay in the order they were added.
    QPushButton* button = box_->addButton(title, QMessageBox::AcceptRole);
    if (buttons_.empty())
        box_->setDefaultButton(button);
    if (title == QString::fromUtf8(kCancelTitle))
        box_->setEscapeButton(button); // the Escape key and closing the box press it
    buttons_.push_back(button);
    return button;
}

QStringList Alert::buttonTitles() const {
    QStringList titles;
    for (QAbstractButton* button : buttons_)
        titles << button->text();
    return titles;
}

int Alert::responseOf(QAbstractButton* button) const {
    auto found = std::find(buttons_.begin(), buttons_.end(), button);
    if (found != buttons_.end())
        return firstButtonReturn + static_cast<int>(found - buttons_.begin());
    // Closed without a button: as its "取消" when it has one; an alert of one button was only seen; one of
    // several was answered by none of them, never by its first (which may confirm a deletion).
    if (QAbstractButton* cancel = box_->escapeButton(); cancel && cancel != button)
        return responseOf(cancel);
    return buttons_.size() == 1 ? firstButtonReturn : noButtonReturn;
}

int Alert::runModal() {
    if (modalHandler())
        return modalHandler()(*this);
    if (buttons_.empty())
        addButtonWithTitle(QStringLiteral("OK"));
    keepTextsWhole();
    box_->setWindowModality(Qt::ApplicationModal);
    box_->exec();
    return responseOf(box_->clickedButton());
}

void Alert::beginSheetModal(QWidget* window, std::function<void(int)> completion) {
    if (modalHandler()) {
        const int response = modalHandler()(*this);
        if (completion)
            completion(response);
        return;
    }
    if (buttons_.empty())
        addButtonWithTitle(QStringLiteral("OK"));
    keepTextsWhole();
    if (window) {
        box_->setParent(window, box_->windowFlags() | Qt::Sheet);
        box_->setWindowModality(Qt::WindowModal);
    }
    sheetRunning_ = true;
    sheetConnection_ =
        QObject::connect(box_.data(), &QMessageBox::finished, box_.data(), [this, completion](int) {
            sheetRunning_ = false;
            if (completion)
                completion(responseOf(box_->clickedButton()));
        });
    box_->open();
}

void Alert::setModalHandler(ModalHandler handler) {
    modalHandler() = std::move(handler);
}
