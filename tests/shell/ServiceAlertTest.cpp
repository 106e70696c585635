// Without its service the app says so: once while the service does not come, with the reason (a socket folder
// that the service refuses, a service that is not running), again only after it came and went; an alert on
// screen closes when the service comes. (Its picture is among the shell's screens.)

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Alert.h"
#include "ServiceAlert.h"
#include "XPCClientBase.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Settings.h"

namespace {

class ServiceAlertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ns::Settings::shared().socketDir();
        // What earlier tests told is forgotten: the service came.
        watch.reached = [] { return true; };
        watch.watch();
        watch.stop();
        watch.patience = 0.2;
        watch.reached = [this] { return reached; };
    }
    void TearDown() override {
        watch.stop();
        watch.reached = [] { return true; };
        Alert::setModalHandler({});
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w))
                w->close();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // The app's client tries again and again: each try tells the watch that nothing changed.
    void tries(int count) {
        for (int i = 0; i < count; ++i) {
            ns::NotificationCenter::defaultCenter().post(XPCClientBase::ConnectionChanged());
            QTest::qWait(50);
        }
    }
    QMessageBox* shownBox() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                return box;
        return nullptr;
    }

    ServiceAlert& watch = ServiceAlert::shared();
    bool reached = false;
    std::string folder;
};

} // namespace

TEST_F(ServiceAlertTest, AServiceThatDoesNotComeIsToldOnceWithItsReason) {
    // A socket folder that the service refuses to open its socket in: others may write to it. The service
    // fails at every start (its keeper starts it again and again) and the client keeps trying.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::vector<std::pair<QString, QString>> told;
    Alert::setModalHandler([&](Alert& alert) {
        told.emplace_back(alert.messageText(), alert.informativeText());
        return Alert::firstButtonReturn;
    });
    watch.watch();
    tries(12);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, QString::fromUtf8(ServiceAlert::kMessage));
    EXPECT_TRUE(told[0].second.contains(QString::fromStdString(folder))) << told[0].second.toStdString();
    EXPECT_TRUE(told[0].second.contains(QStringLiteral("其他用户可以写入"))) << told[0].second.toStdString();

    // The service comes and goes again, no longer running: told once more, with that reason.
    reached = true;
    tries(1);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    reached = false;
    tries(12);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[1].second.contains(QStringLiteral("没有运行"))) << told[1].second.toStdString();

    // A service that comes back within the patience is no news.
    reached = true;
    tries(1);
    reached = false;
    tries(1);
    reached = true;
    tries(6);
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(ServiceAlertTest, AnAlertOnScreenClosesWhenTheServiceComes) {
    watch.watch();
    tries(8);
    QMessageBox* box = shownBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(watch.isShown());
    EXPECT_EQ(box->text(), QString::fromUtf8(ServiceAlert::kMessage));
    // Told while on screen: still one alert.
    watch.tell();
    int boxes = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        boxes += qobject_cast<QMessageBox*>(w) && w->isVisible() ? 1 : 0;
    EXPECT_EQ(boxes, 1);
    reached = true;
    tries(2);
    EXPECT_EQ(shownBox(), nullptr);
    EXPECT_FALSE(watch.isShown());
}
