#pragma once
// What the memory page's tests share: a process and its regions as the page takes them, the page in a window
// of its own with its test hooks restored when it goes, the fixture process with its text page of known
// strings, and pictures of the page.

#include <QDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <any>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../uikit/DarkPalette.h"
#include "Alert.h"
#include "OCUtil.h"
#include "QXKProcInfoMemoryController.h"
#include "QXSearchFeild.h"
#include "QXTableView.h"

namespace memorypagetest {

inline std::shared_ptr<QXKProcess> processOf(int32_t pid, double start = 1000) {
    auto p = std::make_shared<QXKProcess>();
    p->setPid(pid);
    p->setStartTime(start);
    return p;
}

inline ulumex_mmblock_info region(uint64_t address, uint32_t size, uint32_t prot, const char* path = "") {
    ulumex_mmblock_info m;
    std::memset(&m, 0, sizeof m);
    m.address = address;
    m.size = size;
    m.prot = prot;
    m.max_prot = 7;
    m.share_mode = 2;
    std::strncpy(m.path, path, sizeof m.path - 1);
    return m;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The page, shown in a window of its own; the test hooks restored when it goes.
struct PageFixture {
    QXKProcInfoMemoryController page;
    std::vector<QString> alerts;
    std::vector<QString> details; // their informative texts
    std::function<void(QWidget*, std::function<void(QString)>)> panel =
        QXKProcInfoMemoryController::savePanel();
    std::function<bool()> gate = QXKProcInfoMemoryController::protectionOff();
    PageFixture() {
        Alert::setModalHandler([this](Alert& a) {
            alerts.push_back(a.messageText());
            details.push_back(a.informativeText());
            return Alert::firstButtonReturn;
        });
        page.view()->resize(1000, 360);
        page.view()->show();
    }
    ~PageFixture() {
        page.view()->hide();
        Alert::setModalHandler({});
        QXKProcInfoMemoryController::regionSource() = {};
        QXKProcInfoMemoryController::protectionOff() = gate;
        QXKProcInfoMemoryController::savePanel() = panel;
    }
    bool waitLoad(uint64_t n) {
        return QTest::qWaitFor(
            [&] { return page.loadsDone() >= n && page.passesShown() == page.passesStarted(); }, 10000);
    }
    // Types a search and waits for its rows.
    void search(const QString& type, const QString& word) {
        // The type is set with the field empty: a type changed under a word starts a pass of its own, which
        // the next word ends, and that ended pass must not be taken for the word's.
        page.searchField->setText(QString());
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 20000));
        page.popUpBtn->setCurrentText(type);
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 20000));
        const uint64_t passes = page.contentPassesDone();
        page.searchField->setText(word);
        if (!word.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return page.contentPassesDone() > passes; }, 20000));
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return page.passesShown() == page.passesStarted(); }, 20000));
    }
    std::vector<std::string> column(const char* key) const {
        std::vector<std::string> out;
        if (page.tableDatas)
            for (const auto& row : *page.tableDatas)
                out.push_back(std::any_cast<std::string>(row->at(key)));
        return out;
    }
    int shownRows() const { return page.tableView->model()->rowCount(); }
};

// The fixture process with its text page of known strings.
struct FixtureChild {
    pid_t pid = -1;
    int hold = -1;
    uint64_t text = 0, textSize = 0;
    FixtureChild() {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(PROCMEM_FIXTURE, PROCMEM_FIXTURE, "--text-only", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        hold = in[1];
        std::string got;
        char buf[256];
        while (got.find("ready\n") == std::string::npos) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        ::close(out[0]);
        std::istringstream lines(got);
        std::string name, address, size;
        if (lines >> name >> address >> size && name == "text") {
            text = std::strtoull(address.c_str(), nullptr, 16);
            textSize = std::strtoull(size.c_str(), nullptr, 16);
        }
    }
    ~FixtureChild() {
        if (hold >= 0)
            ::close(hold);
        if (pid > 0) {
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    bool readable() const {
        char probe;
        iovec local{&probe, 1}, remote{reinterpret_cast<void*>(text), 1};
        return pid > 0 && text && ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1;
    }
    std::string textHex() const {
        char s[17];
        std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(text));
        return s;
    }
};

using testui::setAppearance;

inline void save(QWidget* window, const QString& name) {
    QTest::qWait(150);
    QDir().mkpath(QStringLiteral(PROCMEM_SCREENS));
    const QString path = QStringLiteral(PROCMEM_SCREENS) + "/" + name + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
}

} // namespace memorypagetest
