#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// An alert on QMessageBox with the shape the screens use: a message, an informative text (both shown as
// plain text), a style and buttons added in order. runModal() answers with the response of the pressed
// button: 1000 for the first button added, 1001 for the second, and so on (1000 also when no button was
// added). A button titled "取消" is pressed by the Escape key and by closing the box; a box of several
// buttons closed otherwise without one answers noButtonReturn.
//
// Tests install a modal handler: runModal() and beginSheetModal() then hand the alert to it and use its
// response instead of showing anything, so no nested event loop runs.
class Alert {
  public:
    enum class Style { warning = 0, informational = 1, critical = 2 };
    static constexpr int firstButtonReturn = 1000;
    static constexpr int noButtonReturn = 0;
    static constexpr const char* kCancelTitle = "取消";
    // The widest line of a text that the box shows unbroken, growing to it: a text without blanks (Chinese)
    // would otherwise be broken between any two characters, also inside a word. Wider texts wrap.
    static constexpr int kUnbrokenWidth = 500;
    using ModalHandler = std::function<int(Alert&)>;

    Alert();
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    QString messageText() const;
    void setMessageText(const QString& text);
    QString informativeText() const;
    void setInformativeText(const QString& text);
    Style alertStyle() const { return style_; }
    void setAlertStyle(Style style);

    // Adds a button; the first one added is the default button.
    QAbstractButton* addButtonWithTitle(const QString& title);
    QStringList buttonTitles() const;

    // Shows the alert as an application-modal dialog and returns the response.
    int runModal();
    // Shows the alert as a window-modal sheet over `window`; the handler gets the response.
    void beginSheetModal(QWidget* window, std::function<void(int)> completion);

    QMessageBox* window() const { return box_.data(); }

    // Installs (or with an empty function removes) the handler that answers modal runs in tests.
    static void setModalHandler(ModalHandler handler);

  private:
    int responseOf(QAbstractButton* button) const;
    // Every text label of the box shows its text as plain text.
    void keepLabelsPlain();
    // A text that fits the box's usual width stays on its lines (see kUnbrokenWidth).
    void keepTextsWhole();

    QPointer<QMessageBox> box_;
    QMetaObject::Connection sheetConnection_;
    bool sheetRunning_ = false;
    std::vector<QAbstractButton*> buttons_;
    Style style_ = Style::warning;
};
