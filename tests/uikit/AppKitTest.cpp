#include "Alert.h"
#include "NamedImage.h"
#include "ShownToolTip.h"
#include "Storyboard.h"
#include "ViewController.h"
#include "Workspace.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Notes the name of each life-cycle hook as it runs, so a test can compare the whole sequence,
// order and repeats included. The storyboard test also uses it as a type that qobject_cast can
// tell from OtherController, which needs Q_OBJECT.
class RecordingController : public ViewController {
    Q_OBJECT
  public:
    std::vector<std::string> calls;
    // Supplies the view itself and does not call the base version; setView must be given one here,
    // since view() returns what this leaves behind.
    void loadView() override {
        calls.push_back("loadView");
        setView(new QWidget());
    }
    void viewDidLoad() override { calls.push_back("viewDidLoad"); }
    void viewWillAppear() override { calls.push_back("viewWillAppear"); }
    void viewDidAppear() override { calls.push_back("viewDidAppear"); }
    void viewWillDisappear() override { calls.push_back("viewWillDisappear"); }
    void viewDidDisappear() override { calls.push_back("viewDidDisappear"); }
};

// Overrides nothing: it is only a second distinct type for the storyboard lookups.
class OtherController : public ViewController {
    Q_OBJECT
};

TEST(ViewControllerTest, ViewIsLoadedOnceThenAppearsAndDisappears) {
    RecordingController controller;
    EXPECT_FALSE(controller.isViewLoaded());
    // The first view() call triggers loadView and then viewDidLoad. The second returns the same
    // widget and must add no entry, which the list of exactly two calls proves.
    QWidget* view = controller.view();
    EXPECT_EQ(controller.view(), view);
    EXPECT_EQ((std::vector<std::string>{"loadView", "viewDidLoad"}), controller.calls);
    EXPECT_EQ(ViewController::controllerOfView(view), &controller);
    // Drops the loading entries so that the next comparison sees only what showing and hiding
    // cause.
    controller.calls.clear();
    // No events are processed between these calls and the check, so all four hooks have to run
    // inside show() and hide() themselves.
    view->show();
    view->hide();
    EXPECT_EQ((std::vector<std::string>{"viewWillAppear", "viewDidAppear", "viewWillDisappear",
                                        "viewDidDisappear"}),
              controller.calls);
}

TEST(ViewControllerTest, ChildrenAndOwnershipOfTheView) {
    auto* parent = new ViewController();
    auto* child = new ViewController();
    parent->addChildViewController(child);
    EXPECT_EQ(child->parentViewController(), parent);
    ASSERT_EQ(parent->childViewControllers().size(), 1u);
    child->removeFromParentViewController();
    EXPECT_TRUE(parent->childViewControllers().empty());
    EXPECT_EQ(child->parentViewController(), nullptr);
    // Attached again so that deleting the parent below also deletes the child, whose view is the
    // one placed in the window.
    parent->addChildViewController(child);

    // A view placed in a window outlives its controller; a loose one goes with it.
    QWidget window;
    // QPointer turns null when its widget is destroyed, so the checks after the delete can ask
    // about both views without touching freed memory.
    QPointer<QWidget> placed = child->view();
    placed->setParent(&window);
    QPointer<QWidget> loose = parent->view();
    delete parent; // deletes the child controller too
    EXPECT_TRUE(placed);
    EXPECT_FALSE(loose);
    // The surviving view must no longer lead to its deleted controller, or a later lookup would
    // return a dangling pointer.
    EXPECT_EQ(ViewController::controllerOfView(placed), nullptr);
}

TEST(StoryboardTest, ScenesByStoryboardNameAndIdentifier) {
    // The registry is static, so scenes registered earlier in the process would otherwise make the
    // null check below fail.
    Storyboard::clearRegistry();
    EXPECT_EQ(Storyboard::storyboardWithName(QStringLiteral("Proc")), nullptr);
    Storyboard::registerScene<RecordingController>(QStringLiteral("Proc"),
                                                   QStringLiteral("QXKProcColumnSelectController"));
    Storyboard::registerScene<OtherController>(QStringLiteral("Guide"), QStringLiteral("GFDAController"));
    // Only "Guide" gets an initial scene; "Proc" has none, and its instantiateInitialController()
    // therefore gives null further down.
    Storyboard::setInitialScene(QStringLiteral("Guide"), QStringLiteral("GFDAController"));

    auto proc = Storyboard::storyboardWithName(QStringLiteral("Proc"));
    ASSERT_TRUE(proc);
    EXPECT_TRUE(proc->hasScene(QStringLiteral("QXKProcColumnSelectController")));
    EXPECT_FALSE(proc->hasScene(QStringLiteral("GFDAController")));
    // The caller owns a controller made from a scene, hence the unique_ptr.
    std::unique_ptr<ViewController> made(
        proc->instantiateControllerWithIdentifier(QStringLiteral("QXKProcColumnSelectController")));
    ASSERT_TRUE(made);
    EXPECT_NE(qobject_cast<RecordingController*>(made.get()), nullptr);
    // The made controller carries the storyboard name and identifier it was registered under.
    EXPECT_EQ(made->storyboardName(), QStringLiteral("Proc"));
    EXPECT_EQ(made->identifier(), QStringLiteral("QXKProcColumnSelectController"));
    EXPECT_EQ(proc->instantiateControllerWithIdentifier(QStringLiteral("nope")), nullptr);
    EXPECT_EQ(proc->instantiateInitialController(), nullptr);

    auto guide = Storyboard::storyboardWithName(QStringLiteral("Guide"));
    std::unique_ptr<ViewController> initial(guide->instantiateInitialController());
    EXPECT_NE(qobject_cast<OtherController*>(initial.get()), nullptr);
    // A typed instantiation of the wrong type gives nothing (and deletes what was made).
    EXPECT_EQ(guide->instantiate<RecordingController>(QStringLiteral("GFDAController")), nullptr);
    std::unique_ptr<OtherController> typed(
        guide->instantiate<OtherController>(QStringLiteral("GFDAController")));
    EXPECT_TRUE(typed);
    Storyboard::clearRegistry();
}

TEST(AlertTest, ModalRunsAreAnsweredByTheTestHandler) {
    Alert alert;
    alert.setMessageText(QStringLiteral("请将程序拷贝到“/Applications/”"));
    alert.setInformativeText(QStringLiteral("详细"));
    alert.setAlertStyle(Alert::Style::critical);
    alert.addButtonWithTitle(QStringLiteral("确定"));
    alert.addButtonWithTitle(QStringLiteral("取消"));
    QString seen;
    // While a handler is set it answers in place of the user and no click is needed. It returns
    // the code of the second button: codes count up from firstButtonReturn in the order the
    // buttons were added, so 1000 + 1 = 1001.
    Alert::setModalHandler([&](Alert& shown) {
        seen = shown.messageText();
        return Alert::firstButtonReturn + 1;
    });
    EXPECT_EQ(alert.runModal(), 1001);
    EXPECT_EQ(seen, alert.messageText());
    int sheetResponse = 0;
    QWidget window;
    // With the handler set, the completion runs before beginSheetModal returns, so the response
    // can be checked without processing events.
    alert.beginSheetModal(&window, [&](int response) { sheetResponse = response; });
    EXPECT_EQ(sheetResponse, 1001);
    EXPECT_EQ(alert.buttonTitles(), (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
    EXPECT_EQ(alert.window()->icon(), QMessageBox::Critical);
    // The handler captures a local variable by reference, so it must be gone before this test
    // returns.
    Alert::setModalHandler(nullptr);
}

// Process and file names go into alerts: every text of the box shows as written, never as HTML (the box
// makes its informative label later and on its own terms).
TEST(AlertTest, TextsShowAsPlainText) {
    // Each text is used alone as the message and in the middle of a sentence as the informative
    // text.
    for (const QString& text : htmlLikeTexts()) {
        SCOPED_TRACE(text.toStdString());
        Alert alert;
        alert.setMessageText(text);
        alert.setInformativeText(QStringLiteral("您确定要退出") + text + QStringLiteral("吗？"));
        alert.setAlertStyle(Alert::Style::informational);
        alert.addButtonWithTitle(QStringLiteral("退出"));
        alert.window()->show();
        QStringList shown;
        for (QLabel* label : alert.window()->findChildren<QLabel*>()) {
            // Labels without text, such as one that holds only a picture, have no format worth
            // checking and would upset the list compared below.
            if (label->text().isEmpty())
                continue;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
            shown << label->text();
        }
        EXPECT_EQ(shown, (QStringList{text, QStringLiteral("您确定要退出") + text + QStringLiteral("吗？")}));
        alert.window()->hide();
    }
}

TEST(AlertTest, RealSheetReportsTheClickedButton) {
    // Without a handler the real message box is used, and the answer has to come from a click.
    Alert::setModalHandler(nullptr);
    QWidget window;
    window.show();
    int response = 0;
    {
        auto* alert = new Alert();
        alert->addButtonWithTitle(QStringLiteral("删除"));
        alert->addButtonWithTitle(QStringLiteral("取消"));
        alert->beginSheetModal(&window, [&](int r) { response = r; });
        QApplication::processEvents();
        auto buttons = alert->window()->buttons();
        QAbstractButton* cancel = nullptr;
        // The button is found by its title, so the test does not depend on the order in which the
        // box lists its buttons.
        for (auto* b : buttons)
            if (b->text() == QStringLiteral("取消"))
                cancel = b;
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        QApplication::processEvents();
        delete alert;
    }
    EXPECT_EQ(response, 1001);
}

// A confirmation closed without a button (the Escape key, the window closed) is not confirmed: with a
// "取消" button it answers as that button, without one it answers as none.
TEST(AlertTest, AConfirmationClosedWithoutAButtonIsNotConfirmed) {
    Alert::setModalHandler(nullptr);
    QWidget window;
    window.show();
    struct Case {
        QStringList titles;
        bool escape; // by the Escape key, else the box is rejected (closed)
        int expected;
    };
    // The third case has two buttons and neither is "取消", so closing answers as none. The last has
    // a single button: closing can only mean that one, so it answers 1000 although no "取消" exists.
    const Case cases[] = {
        {{QStringLiteral("确定"), QStringLiteral("取消")}, true, Alert::firstButtonReturn + 1},
        {{QStringLiteral("确定"), QStringLiteral("取消")}, false, Alert::firstButtonReturn + 1},
        {{QStringLiteral("删除"), QStringLiteral("保留")}, false, Alert::noButtonReturn},
        {{QStringLiteral("好")}, false, Alert::firstButtonReturn},
    };
    for (const Case& c : cases) {
        auto* alert = new Alert();
        for (const QString& title : c.titles)
            alert->addButtonWithTitle(title);
        // -1 stands for no answer yet; the wait below ends as soon as the completion has stored
        // something else.
        int response = -1;
        alert->beginSheetModal(&window, [&](int r) { response = r; });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(alert->window()));
        if (c.escape)
            QTest::keyClick(alert->window(), Qt::Key_Escape);
        else
            alert->window()->reject();
        (void)QTest::qWaitFor([&] { return response != -1; }, 2000); // a key press animates its button's click
        EXPECT_EQ(response, c.expected) << c.titles.join(QLatin1Char(',')).toStdString() << " escape " << c.escape;
        delete alert;
    }
}

// A text that fits the box's usual width is shown on one line, the box growing to it, rather than broken
// between two characters of a word ("请谨慎操 / 作"); a longer one still wraps.
TEST(AlertTest, AShortTextStaysWholeAndALongOneWraps) {
    QWidget window;
    window.resize(700, 500);
    window.show();
    const QString shortText = QStringLiteral("删除后无法恢复，请谨慎操作");
    // 14 characters repeated 6 times give 84, against 13 in the short text.
    const QString longText = QString(QStringLiteral("删除后无法恢复，请谨慎操作。")).repeated(6);
    for (const QString& text : {shortText, longText}) {
        Alert alert;
        alert.setMessageText(QStringLiteral("您确定要删除此启动项吗？"));
        alert.setInformativeText(text);
        alert.addButtonWithTitle(QStringLiteral("确定"));
        alert.addButtonWithTitle(QStringLiteral("取消"));
        alert.beginSheetModal(&window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(alert.window()));
        QApplication::processEvents();
        // This is the object name Qt's own message box gives its informative label.
        auto* label = alert.window()->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(label, nullptr);
        // The lines the text takes in the label's width.
        const QFontMetrics metrics(label->font());
        const int width = label->contentsRect().width();
        // Lays the text out again at the label's real width and divides the height by the line
        // spacing: a height of 34 at a spacing of 17 means 2 lines. The 10000 only leaves enough
        // room downwards.
        const int lines = metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text).height() /
                          metrics.lineSpacing();
        if (text == shortText)
            EXPECT_EQ(lines, 1) << width << " wide for a text of " << metrics.horizontalAdvance(text);
        else
            EXPECT_GT(lines, 1) << width << " wide for a text of " << metrics.horizontalAdvance(text);
        alert.window()->reject();
        QApplication::processEvents();
    }
}

// The desktop's opener ("xdg-open") tells by its exit status whether a program took the file: a failure is
// told, a success is not. Here a stand-in opener on the search path.
TEST(WorkspaceTest, AFileThatTheDesktopsOpenerCannotOpenIsTold) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString marker = bin.filePath(QStringLiteral("ran"));
    // Writes an opener that stores its first argument in the marker file and exits with the given
    // status. Any earlier marker is removed, so one found later comes from the next run.
    auto opener = [&](int status) {
        QFile script(bin.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(
            QStringLiteral("#!/bin/sh\necho \"$1\" > '%1'\nexit %2\n").arg(marker).arg(status).toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::remove(marker);
    };
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
    int told = 0;
    // The spaces matter: the marker holds only the first argument, so it equals this path only if
    // the path was passed whole.
    const QString file = QStringLiteral("/tmp/strings of a region.txt");

    opener(3); // no program for the file's type
    Workspace::openFile(file, [&told] { ++told; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return told == 1; }, 10000));
    QFile ran(marker);
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(ran.readAll()).trimmed(), file);

    opener(0);
    Workspace::openFile(file, [&told] { ++told; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 10000));
    // The script writes the marker before it exits, so its presence does not yet mean the exit
    // status was handled. The extra time lets a wrong report arrive; the count must stay at 1.
    QTest::qWait(300);
    EXPECT_EQ(told, 1);

    // A replaced opener answers at once; a refusal is told.
    Workspace::setOpener([](const QUrl&) { return false; });
    Workspace::openFile(file, [&told] { ++told; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return told == 2; }, 10000));
    Workspace::setOpener(nullptr);
    qputenv("PATH", path);
}

TEST(WorkspaceTest, OpenersAreReplaceableAndFilesBecomeFileUrls) {
    std::vector<QUrl> opened;
    Workspace::setOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_TRUE(Workspace::openURL(
        QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?General"))));
    EXPECT_TRUE(Workspace::openFile(QStringLiteral("/tmp/a b.txt")));
    // An empty path is refused before the opener is asked, so only two URLs are recorded.
    EXPECT_FALSE(Workspace::openFile(QString()));
    Workspace::setOpener(nullptr);
    // An assertion rather than an expectation, because opened[1] is read next.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], QUrl::fromLocalFile(QStringLiteral("/tmp/a b.txt")));
    // A missing file and a folder both still get an icon, so callers need no null check for
    // either.
    EXPECT_FALSE(Workspace::iconForFile(QStringLiteral("/nonexistent/file")).isNull());
    EXPECT_FALSE(Workspace::iconForFile(QDir::tempPath()).isNull());
}

TEST(NamedImageTest, UnknownNamesGiveNothingAndKnownOnesRender) {
    EXPECT_TRUE(NamedImage::path(QStringLiteral("noSuchImage")).isEmpty());
    EXPECT_TRUE(NamedImage::icon(QStringLiteral("noSuchImage")).isNull());
    // A name that climbs out of the image folder must give nothing, just like an unknown one.
    EXPECT_TRUE(NamedImage::path(QStringLiteral("../colors/LineColor")).isEmpty());
    const QStringList files = QDir(QStringLiteral(":/images")).entryList(QDir::Files);
    for (const QString& file : files) {
        // Cuts only the last suffix: "a.b.png" becomes "a.b", which is the name to look up.
        const QString name = QFileInfo(file).completeBaseName();
        EXPECT_FALSE(NamedImage::path(name).isEmpty()) << file.toStdString();
        EXPECT_FALSE(NamedImage::pixmap(name, QSize(24, 24)).isNull()) << file.toStdString();
    }
}

} // namespace

#include "AppKitTest.moc"
