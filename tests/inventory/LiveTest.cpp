// Both tabs against the real service on this machine: the network rows beside `ss -tanup`, a child's
// TCP sockets on ::1 and the raw, ping and UDP-Lite sockets of a child in a network namespace of its own; the
// startup items of a fixture tree (the six launchd folders, systemd unit folders and an XDG autostart
// folder), where listing, switching and deleting change exactly the expected files.

#include "InventoryTest.h"

#include "../core/SocketKindsChild.h"
#include "../xpc/E2EService.h"

#include "Alert.h"
#include "DeleteButtonCell.h"
#include "Local.h"
#include "NetArrayController.h"
#include "QXKLCTableController.h"
#include "QXKSwitchCell.h"
#include "QXTableView.h"
#include "ServiceProxy.h"
#include "StatusButton.h"
#include "Storyboard.h"
#include "VNTLaunchdController.h"
#include "VNTNetController.h"
#include "XPCClient.h"

#include "foundation/Paths.h"
#include "foundation/Settings.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

// The fixture child: a listening TCP socket on [::1] and a connection to it, both ends in this process.
// Prints the two ports, then waits to be ended.
int netChildMain(int, char**) {
    // The zeroed address carries port 0, so bind picks a free port and getsockname reads back the
    // one it chose. Each failing step returns its own exit code without printing, which the parent
    // sees as an empty first line.
    int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;
    // One thread can connect before it accepts, because the kernel completes the handshake from
    // the listener's backlog.
    int client = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 3;
    // The accepted end stays open next to the listener and the client, so this process holds three
    // TCP sockets for the test to find.
    int accepted = ::accept(listener, nullptr, nullptr);
    sockaddr_in6 local{};
    // getsockname treats the length as both input and output, so it is set again before the second
    // call.
    length = sizeof local;
    if (accepted < 0 || ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 4;
    // The listening port comes first, then the client's own port; the newline ends the parent's
    // read.
    std::printf("%d %d\n", ntohs(address.sin6_port), ntohs(local.sin6_port));
    // Standard output is a pipe here and therefore fully buffered. Without the flush the line
    // would stay in this process while the parent waits for it.
    std::fflush(stdout);
    for (;;)
        ::pause();
}

namespace {

using inventory::settle;

// One socket as `ss` shows it, with the process and descriptor that hold it.
struct SsSocket {
    std::string protocol, state, local, remote;
    // Memberwise equality decides whether a descriptor still shows the same socket in two runs of
    // `ss`.
    bool operator==(const SsSocket&) const = default;
};
using SsKey = std::pair<int, int>; // pid, fd

// "[::1]%lo:631" -> "[::1]:631"; "*" ports -> "0".
std::string endpoint(std::string text) {
    // The last colon is the one before the port; an IPv6 host has colons of its own. For
    // "[::1]:631" the host is "[::1]" and the port "631".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return text;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (size_t zone = host.find('%'); zone != std::string::npos)
        host = host.substr(0, zone) + (host.front() == '[' ? "]" : "");
    // A listener's remote end "[::]:*" becomes "[::]:0", the form in which the table shows it.
    // "*:*" becomes "*:0", and sameEndpoint deals with the remaining star.
    if (port == "*")
        port = "0";
    return host + ":" + port;
}

// Translates the state names of `ss` into those that the table shows. A name outside the list,
// such as UNCONN for UDP, comes back unchanged.
std::string bsdState(const std::string& ss) {
    static const std::map<std::string, std::string> names = {
        {"ESTAB", "ESTABLISHED"},    {"LISTEN", "LISTEN"},         {"SYN-SENT", "SYN_SENT"},
        {"SYN-RECV", "SYN_RECEIVED"}, {"FIN-WAIT-1", "FIN_WAIT_1"}, {"FIN-WAIT-2", "FIN_WAIT_2"},
        {"TIME-WAIT", "TIME_WAIT"},  {"CLOSE-WAIT", "CLOSE_WAIT"}, {"LAST-ACK", "LAST_ACK"},
        {"CLOSING", "CLOSING"},      {"CLOSE", "CLOSED"}};
    auto found = names.find(ss);
    return found == names.end() ? ss : found->second;
}

// Runs `ss` once and files each socket under every process and descriptor that holds it. If the
// command cannot be run the map is empty, which the network test catches by counting its
// comparisons.
std::map<SsKey, SsSocket> runSs() {
    std::map<SsKey, SsSocket> out;
    FILE* pipe = ::popen("ss -tanupH 2>/dev/null", "r");
    if (!pipe)
        return out;
    char line[8192];
    static const QRegularExpression user(QStringLiteral("pid=(\\d+),fd=(\\d+)"));
    while (std::fgets(line, sizeof line, pipe)) {
        // The first six columns are split at white space; the two queue lengths are read just to
        // get past them. A line with fewer columns is skipped.
        std::istringstream in(line);
        std::string netid, state, recvq, sendq, local, remote;
        if (!(in >> netid >> state >> recvq >> sendq >> local >> remote))
            continue;
        // What is left of the line names the holders. A tail with "pid=10,fd=3" and "pid=11,fd=3"
        // makes the two keys {10, 3} and {11, 3} with the same socket.
        std::string rest;
        std::getline(in, rest);
        SsSocket socket{netid == "tcp" ? "TCP" : netid == "udp" ? "UDP" : netid, bsdState(state), endpoint(local),
                        endpoint(remote)};
        for (auto it = user.globalMatch(QString::fromStdString(rest)); it.hasNext();) {
            auto m = it.next();
            out[{m.captured(1).toInt(), m.captured(2).toInt()}] = socket;
        }
    }
    ::pclose(pipe);
    return out;
}

// The wildcard address as `ss` writes it ("*") matches either family's.
bool sameEndpoint(const std::string& ours, const std::string& ss) {
    if (ours == ss)
        return true;
    if (ss.rfind("*:", 0) == 0) {
        const std::string port = ss.substr(1);
        return ours == "[::]" + port || ours == "0.0.0.0" + port;
    }
    return false;
}

bool waitMain(const std::function<bool()>& done, int milliseconds = 15000) {
    return inventory::waitFor(done, milliseconds);
}

// A child running this program in one of its child modes (see main.cpp), with the first line it wrote; ended
// and reaped when the object goes.
struct ModeChild {
    // Stays -1 when the pipe or the fork fails, which tells the tests and the destructor that
    // there is no child.
    pid_t pid = -1;
    std::string firstLine;
    // Starts the program again through fork and exec, with the mode as its first argument and its
    // standard output on a pipe, and returns once the first line is complete or the child has
    // closed the pipe.
    explicit ModeChild(const char* mode) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::execl(e2e::originalProgram().c_str(), "inventory-child", mode, nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed by now, so a child that exits early causes
        // end of file and an empty or partial line. With that copy still open the read would block
        // for good.
        char c;
        while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            firstLine += c;
        ::close(out[0]);
    }
    ~ModeChild() {
        // kill with -1 would signal every process that the caller may signal, and 0 the caller's
        // own group, so the guard matters for a child that did not start. The wait afterwards
        // keeps the ended child from staying as a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and the first of the two to go would end the child under the
    // other.
    ModeChild(const ModeChild&) = delete;
    ModeChild& operator=(const ModeChild&) = delete;
};

// Runs tests against a service process of their own. A test starts what it needs to observe, then
// calls startService, then opens a page; TearDown stops the service and waits for the shared
// client to notice.
class Live : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function alone, so a derived SetUp has to ask IsSkipped
        // before it goes on.
        if (geteuid() != 0 || !e2e::runningFromBundle())
            GTEST_SKIP() << "needs root: the service admits only root-owned programs";
        // Drops a source that another test in this process may have set, such as one answering
        // with a fake service.
        ServiceProxy::setSource({});
    }
    // Returns when the shared client has a proxy, so a page opened afterwards finds the service
    // connected. The variables in env reach the service at its start. A failed ASSERT leaves this
    // function but not a test body that called it.
    void startService(const std::string& env = "") {
        service = std::make_unique<e2e::Service>(inventory::gRun);
        ASSERT_TRUE(service->start(env)) << service->log();
        auto client = XPCClient::shared();
        ASSERT_TRUE(waitMain([&] { return client->proxy() != nullptr; })) << service->log();
    }
    void TearDown() override {
        // The service is null after a skipped SetUp, and also when a test has stopped and dropped
        // it itself.
        if (service) {
            service->stop();
            // The client is shared by the tests of this process. If its old proxy were still
            // there, the next startService would take it for the new connection and go on too
            // early.
            waitMain([] { return XPCClient::shared()->proxy() == nullptr; }, 5000);
        }
        Alert::setModalHandler({});
    }
    std::unique_ptr<e2e::Service> service;
};

// Compares the table with two runs of `ss` taken around the page's first fetch, then looks for the
// child's sockets in the model, and finally turns on the hiding of local hosts.
TEST_F(Live, NetworkRowsMatchSsAndShowTheChildsSockets) {
    ModeChild netChild("--net-child");
    ASSERT_GT(netChild.pid, 0);
    const pid_t child = netChild.pid;
    int listenPort = 0, clientPort = 0;
    // A child that failed to set up its sockets has written nothing, and the test ends here.
    ASSERT_EQ(std::sscanf(netChild.firstLine.c_str(), "%d %d", &listenPort, &clientPort), 2);

    startService();
    // This run comes before the page exists and the second one after its first rows. A socket that
    // is equal in both was there while the rows were read, so sockets that come and go on a busy
    // machine cannot fail the test.
    const auto before = runSs();
    std::unique_ptr<VNTNetController> page(
        Storyboard::storyboardWithName(QStringLiteral("Main"))->instantiate<VNTNetController>(QStringLiteral("NetController")));
    page->view()->resize(1200, 600);
    page->view()->show();
    ASSERT_TRUE(waitMain([&] { return !page->datas().empty(); })) << service->log();
    const auto after = runSs();

    // Every socket that `ss` showed before and after the refresh, unchanged, is a row of its process.
    std::map<SsKey, const VNTNet*> rows;
    // The row's descriptor is hexadecimal text while `ss` prints decimal: "1f" becomes 31. The
    // stored pointers lead into the page's rows, so they are used up before the test waits again.
    for (const VNTNet& row : page->datas())
        rows[{row.pid, int(row.fd.toLongLong(nullptr, 16))}] = &row;
    int compared = 0;
    for (const auto& [key, socket] : before) {
        auto still = after.find(key);
        // Leaves out sockets that closed, changed state or had their descriptor reused between the
        // two runs, and those that are neither TCP nor UDP.
        if (still == after.end() || !(still->second == socket) || (socket.protocol != "TCP" && socket.protocol != "UDP"))
            continue;
        ++compared;
        auto found = rows.find(key);
        // This has to be an ASSERT, since the iterator is dereferenced next.
        ASSERT_NE(found, rows.end()) << "pid " << key.first << " fd " << key.second << " " << socket.local;
        const VNTNet& row = *found->second;
        EXPECT_EQ(row.NetProtocol.toStdString(), socket.protocol);
        EXPECT_TRUE(sameEndpoint(row.local.toStdString(), socket.local)) << row.local.toStdString() << " " << socket.local;
        EXPECT_TRUE(sameEndpoint(row.remote.toStdString(), socket.remote)) << row.remote.toStdString() << " " << socket.remote;
        // For UDP `ss` gives a state name that has no counterpart in the translation, so the state
        // is compared for TCP alone.
        if (socket.protocol == "TCP") {
            EXPECT_EQ(row.stat.toStdString(), socket.state) << socket.local;
        }
    }
    // Also guards the loop itself: with `ss` absent both maps are empty and the loop would pass
    // without a single comparison.
    EXPECT_GE(compared, 3); // the child's three sockets at least

    // The child's sockets, with its pid and its program's name.
    const QString listen = QStringLiteral("[::1]:%1").arg(listenPort), connected = QStringLiteral("[::1]:%1").arg(clientPort);
    std::set<std::tuple<QString, QString, QString>> seen;
    auto* model = page->arrayController;
    for (int r = 0; r < model->rowCount(); ++r) {
        const VNTNet* row = model->objectAt(r);
        if (row->pid != child)
            continue;
        // The name comes from the program file; the child was given "inventory-child" as its
        // argv[0], and that must not show here.
        EXPECT_EQ(model->data(model->index(r, 0)).toString(), QStringLiteral("test_inventory"));
        EXPECT_EQ(model->data(model->index(r, 1)).toString(), QString::number(child));
        seen.insert({row->local, row->remote, row->stat});
    }
    // With listening port 40001 and client port 50002 the three rows are 40001 to port 0 in
    // LISTEN, 50002 to 40001, and 40001 to 50002. The last two are the two ends of one connection.
    EXPECT_TRUE(seen.count({listen, QStringLiteral("[::]:0"), QStringLiteral("LISTEN")}));
    EXPECT_TRUE(seen.count({connected, listen, QStringLiteral("ESTABLISHED")}));
    EXPECT_TRUE(seen.count({listen, connected, QStringLiteral("ESTABLISHED")}));

    // Local-host hiding: once the filter's list is in, no IPv4 loopback remote end; the ::1 rows stay.
    page->filterBtn->click();
    ASSERT_TRUE(page->filterLocal);
    auto hidden = [&] {
        int childRows = 0;
        for (int r = 0; r < model->rowCount(); ++r) {
            if (model->objectAt(r)->remote.contains(QLatin1String("127.0.0.1")))
                return false;
            childRows += model->objectAt(r)->pid == child;
        }
        return childRows == 3;
    };
    EXPECT_TRUE(waitMain(hidden));
}

// Raw, ping and UDP-Lite sockets of a child in a network namespace of its own are rows of the network tab,
// named by their kind ("raw" also for a raw TCP socket, "icmp" for a ping socket, "udplite"), without a
// state; a raw socket shows its protocol where the others show their local port, as `ss -w` does.
TEST_F(Live, RawPingAndUdpLiteSocketsAreNamedByTheirKind) {
    ModeChild kinds("--socket-kinds-child");
    ASSERT_GT(kinds.pid, 0);
    const pid_t child = kinds.pid;
    const std::string& line = kinds.firstLine;
    // The child says so itself when these sockets cannot be made here. That is a skip and not a
    // failure, and the child is still ended as its object goes.
    if (line.rfind("unavailable:", 0) == 0)
        GTEST_SKIP() << line;
    const std::vector<int> fds = sockettest::reportedDescriptors(line);
    // The descriptors are matched to the kinds by position, so the counts must agree before the
    // two lists are indexed together.
    ASSERT_EQ(fds.size(), std::size(sockettest::kSocketKinds)) << line;
    struct Expected {
        // An empty localPort means that the port is not checked.
        QString protocol, localPort;
    };
    std::map<QString, Expected> expected; // by descriptor
    for (size_t i = 0; i < fds.size(); ++i) {
        const sockettest::SocketKind& k = sockettest::kSocketKinds[i];
        // The key is written as the table writes a descriptor, in hexadecimal padded to 16 digits:
        // descriptor 12 becomes "000000000000000c". For a raw socket of protocol 1 the expected
        // port is "1", so its local end has to finish with ":1".
        expected[QStringLiteral("%1").arg(fds[i], 16, 16, QLatin1Char('0'))] = {
            QString::fromLatin1(k.name), k.type == SOCK_RAW ? QString::number(k.protocol) : QString()};
    }

    startService();
    std::unique_ptr<VNTNetController> page(
        Storyboard::storyboardWithName(QStringLiteral("Main"))
            ->instantiate<VNTNetController>(QStringLiteral("NetController")));
    page->view()->show();
    ASSERT_TRUE(waitMain([&] { return !page->datas().empty(); })) << service->log();
    std::set<QString> shown;
    for (const VNTNet& row : page->datas()) {
        if (row.pid != child)
            continue;
        shown.insert(row.fd);
        auto found = expected.find(row.fd);
        // A row of the child that the child did not report fails the test.
        ASSERT_NE(found, expected.end()) << row.fd.toStdString();
        EXPECT_EQ(row.NetProtocol, found->second.protocol) << row.fd.toStdString();
        EXPECT_EQ(row.stat, QString()) << row.fd.toStdString();
        EXPECT_TRUE(row.local.startsWith(QLatin1String("0.0.0.0:")) ||
                    row.local.startsWith(QLatin1String("[::]:")))
            << row.local.toStdString();
        if (!found->second.localPort.isEmpty()) {
            EXPECT_TRUE(row.local.endsWith(QLatin1Char(':') + found->second.localPort))
                << row.local.toStdString();
        }
    }
    // Each descriptor seen is an expected one, so equal counts mean that none of the expected
    // sockets is absent.
    EXPECT_EQ(shown.size(), expected.size());
}

// The startup-items fixture: the six launchd folders under a redirected root and the user's autostart
// folder.
class LiveLaunchd : public Live {
  protected:
    // Lays out the files first and starts the service last, with its launchd root redirected to
    // them, so that the first fetch already finds the whole tree.
    void SetUp() override {
        Live::SetUp();
        if (IsSkipped())
            return;
        root = e2e::makeTempDir("launchd-root");
        home = ns::homeDirectory();
        autostart = ns::Settings::shared().xdgConfigHome() + "/autostart";
        const std::string daemons = root + "/Library/LaunchDaemons", agents = root + "/Library/LaunchAgents";
        plist(daemons + "/d1.plist", "/usr/sbin/d1");
        // An item in a subfolder that is already switched off; it has to be listed as "d2" like
        // the others.
        plist(daemons + "/sub/d2.plist.disable", "/usr/sbin/d2");
        // The home path is appended to the root: with the home "/root" the file is
        // <root>/root/Library/LaunchDaemons/hd.plist.
        plist(root + home + "/Library/LaunchDaemons/hd.plist", "/usr/sbin/hd");
        plist(root + "/System/Library/LaunchDaemons/sd.plist", "/usr/sbin/sd");
        plist(agents + "/MyAbcAgent.plist", "/opt/MyAbcAgent");
        // Two files of one name, one on and one off. The expected list has a single "twin" row,
        // and the file of the other must survive untouched.
        plist(agents + "/twin.plist", "/opt/twin");
        plist(agents + "/twin.plist.disable", "/opt/twin-off");
        inventory::writeFile(agents + "/readme.txt", "not an item");
        plist(root + home + "/Library/LaunchAgents/xyzd.plist", "/opt/xyzd");
        plist(root + "/System/Library/LaunchAgents/AbcAgent.plist", "/opt/AbcAgent");
        // This entry lies in the user's configuration folder and not under the root, so TearDown
        // removes it separately.
        inventory::writeFile(autostart + "/login.desktop", "[Desktop Entry]\nName=Login\nExec=/bin/true\n");
        startService("TARVEX_LAUNCHD_ROOT=" + root);
    }
    // The page goes first, while its service still runs. The search type belongs to a shared
    // object that the cases change, so it is set back for the tests that follow.
    void TearDown() override {
        page.reset();
        Live::TearDown();
        Local::shared().setSearchType(String::SearchType::containsIgnoringCase);
        inventory::removeTree(root);
        inventory::removeTree(autostart);
    }
    void plist(const std::string& path, const std::string& program) {
        inventory::writeFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                   "<key>Program</key><string>" + program + "</string></dict></plist>\n");
    }
    // Every file of the fixture (relative path -> content).
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> out;
        // The map is keyed by the whole path, which is how the tests address a file. Both folders
        // must exist, because the iterator throws on one that does not.
        for (const std::string& top : {root, autostart})
            for (const auto& entry : fs::recursive_directory_iterator(top))
                if (entry.is_regular_file()) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    out[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
                }
        return out;
    }
    // Opens the startup-items page; `table` is its table.
    void openPage() {
        // Showing the view begins the first fetch, and this returns without waiting for it, so
        // callers wait for the rows they need.
        page.reset(Storyboard::storyboardWithName(QStringLiteral("Main"))
                       ->instantiate<VNTLaunchdController>(QStringLiteral("LaunchdController")));
        page->view()->resize(1100, 500);
        page->view()->show();
        table = page->tableController;
    }
    // The shown row of a name; -1 for none.
    int rowOf(const QString& name) const {
        // The index holds just until the rows change; the tests ask again after each step instead
        // of keeping it.
        for (int r = 0; r < int(table->tableDatas.size()); ++r)
            if (table->tableDatas[size_t(r)].value(QStringLiteral("启动项")).toString() == name)
                return r;
        return -1;
    }
    // Clicks the switch of a shown row.
    void flip(const QString& name) {
        // Returns as soon as the click is delivered. The row changes when the service has
        // answered, so the caller waits for that. The name must be that of a shown row.
        auto* cell = static_cast<QXKSwitchCell*>(table->cellWidget(QStringLiteral("disable"), rowOf(name)));
        ASSERT_TRUE(cell) << name.toStdString();
        QTest::mouseClick(cell->swb, Qt::LeftButton);
    }
    std::string root, home, autostart;
    std::unique_ptr<VNTLaunchdController> page;
    // Belongs to the page and is not to be used once the page has been reset.
    QXKLCTableController* table = nullptr;
};

// Goes through listing, filtering, switching, deleting and the loss of the service on one tree.
// The map `files` is the expected state of the disk: each step applies its change there and then
// compares it with the real tree, so a stray change to another file shows too.
TEST_F(LiveLaunchd, ListFilterSwitchAndDeleteOnAFixtureTree) {
    openPage();
    ASSERT_TRUE(table);
    auto names = [&] {
        QStringList out;
        for (const LaunchdRow& row : table->tableDatas)
            out << row.value(QStringLiteral("启动项")).toString() + "|" + row.value(QStringLiteral("launchType")).toString();
        return out;
    };
    // The result of the wait is ignored and the current rows are returned, so on a timeout the
    // caller's comparison prints what was really shown.
    auto waitRows = [&](const QStringList& expected) {
        waitMain([&] { return names() == expected; }, 10000);
        return names();
    };
    // The login item is named by its entry.
    const QStringList all = {"AbcAgent|SystemLaunchAgents",
                             "Login|LoginItems",
                             "MyAbcAgent|LaunchAgents",
                             "d1|LaunchDaemons",
                             "d2|LaunchDaemons",
                             "hd|LaunchDaemons",
                             "sd|SystemLaunchDaemons",
                             "twin|LaunchAgents",
                             "xyzd|LaunchAgents"};
    // Eleven files give nine rows: readme.txt and the switched-off twin have none. Names sort by
    // code point, capitals first.
    ASSERT_EQ(waitRows(all), all) << service->log();
    auto files = tree();
    EXPECT_TRUE(files.count(root + "/Library/LaunchAgents/twin.plist.disable")); // listing changes nothing

    // Kinds and the three search modes.
    struct Case {
        // Position in the box of kinds: 0 shows every kind, 3 LaunchDaemons and 4 LaunchAgents.
        int kind;
        QString word;
        String::SearchType mode;
        QStringList expected;
    };
    // "aB" finds two agents when case is ignored and none when it counts, and "^Ab" leaves out
    // MyAbcAgent because it has to match at the start. "(" is not a valid expression, and the rows
    // of the chosen kind then stay unfiltered. The last case clears word and kind, since the steps
    // after the loop look rows up by name.
    const std::vector<Case> cases = {
        {4, QString(), String::SearchType::containsIgnoringCase, {"MyAbcAgent|LaunchAgents", "twin|LaunchAgents", "xyzd|LaunchAgents"}},
        {0, QStringLiteral("aB"), String::SearchType::containsIgnoringCase, {"AbcAgent|SystemLaunchAgents", "MyAbcAgent|LaunchAgents"}},
        {0, QStringLiteral("aB"), String::SearchType::contains, {}},
        {0, QStringLiteral("^Ab"), String::SearchType::regularExpression, {"AbcAgent|SystemLaunchAgents"}},
        {3, QStringLiteral("("), String::SearchType::regularExpression, {"d1|LaunchDaemons", "d2|LaunchDaemons", "hd|LaunchDaemons"}},
        {0, QString(), String::SearchType::containsIgnoringCase, all},
    };
    for (const Case& c : cases) {
        // The mode is set before the two controls, so the passes they start already use it.
        Local::shared().setSearchType(c.mode);
        page->combox->setCurrentIndex(c.kind);
        // setCurrentIndex does not emit activated, which Qt keeps for the user's choice, so the
        // test emits it. The second "aB" case depends on this: setting the same text again signals
        // no change.
        emit page->combox->activated(c.kind);
        page->searchF->setText(c.word);
        EXPECT_EQ(waitRows(c.expected), c.expected) << c.word.toStdString();
    }
    EXPECT_EQ(tree(), files);

    // Disabling d1 and enabling d2 rename exactly those files.
    const std::string d1 = root + "/Library/LaunchDaemons/d1.plist", d2 = root + "/Library/LaunchDaemons/sub/d2.plist";
    flip(QStringLiteral("d1"));
    // The row changes only with the service's answer, so the file has been renamed by the time the
    // tree is compared.
    ASSERT_TRUE(waitMain([&] { return table->tableDatas[size_t(rowOf("d1"))].value(QStringLiteral("disable")) == "disable"; }));
    EXPECT_EQ(table->tableDatas[size_t(rowOf("d1"))].value(QStringLiteral("配置文件")).toString().toStdString(), d1 + ".disable");
    // A rename keeps the content, so the expected entry moves to the new path with its text.
    files[d1 + ".disable"] = files[d1];
    files.erase(d1);
    EXPECT_EQ(tree(), files);
    flip(QStringLiteral("d2"));
    ASSERT_TRUE(waitMain([&] { return table->tableDatas[size_t(rowOf("d2"))].value(QStringLiteral("disable")) == ""; }));
    files[d2] = files[d2 + ".disable"];
    files.erase(d2 + ".disable");
    EXPECT_EQ(tree(), files);

    // Deleting the home folder's daemon and the login item after the sheet.
    Alert::setModalHandler([](Alert&) { return Alert::firstButtonReturn; });
    // The first of the two is deleted by the service and the second by the app itself; both must
    // end with the row gone after the new fetch.
    for (const QString& name : {QStringLiteral("hd"), QStringLiteral("Login")}) {
        const int row = rowOf(name);
        // The delete button shows on the hovered or selected row, so the row is marked as hovered
        // before its button is clicked.
        table->updateMarkedRow(row, QXKLCTableController::Marked::lastPointRow);
        auto* cell = static_cast<DeleteButtonCell*>(table->cellWidget(QStringLiteral("delete"), row));
        ASSERT_TRUE(cell && cell->btn->isVisible()) << name.toStdString();
        cell->btn->click();
        ASSERT_TRUE(waitMain([&] { return rowOf(name) < 0; })) << name.toStdString();
    }
    files.erase(root + home + "/Library/LaunchDaemons/hd.plist");
    files.erase(autostart + "/login.desktop");
    EXPECT_EQ(tree(), files);

    // Without the service the next fetch fails and the rows stay.
    const QStringList kept = names();
    service->stop();
    // Dropped so that TearDown does not stop it a second time.
    service.reset();
    // Until the client has noticed the loss, a reload could still go to the old proxy.
    waitMain([] { return XPCClient::shared()->proxy() == nullptr; }, 5000);
    table->reload();
    settle();
    EXPECT_EQ(names(), kept);
}

// Covers three units that differ in who owns them and how they start: one that can be switched and
// deleted, one that can be switched only, and one that can be neither.
TEST_F(LiveLaunchd, UnitsSwitchAndDeleteAndARefusalIsSaid) {
    // An administrator's unit, enabled; a package's unit that can be enabled; one that a package's link
    // starts.
    const std::string etc = root + "/etc/systemd/system", lib = root + "/usr/lib/systemd/system";
    inventory::writeFile(
        etc + "/liveunit.service",
        "[Service]\nExecStart=/usr/sbin/liveunit -f\n[Install]\nWantedBy=multi-user.target\n");
    fs::create_directories(etc + "/multi-user.target.wants");
    // The target is the unit's path as seen inside the redirected root, without the root's prefix.
    // On this machine it leads out of the fixture, so checks on such links must look at the link
    // and not follow it.
    fs::create_symlink("/etc/systemd/system/liveunit.service",
                       etc + "/multi-user.target.wants/liveunit.service");
    inventory::writeFile(lib + "/vendunit.service",
                         "[Service]\nExecStart=/usr/sbin/vendunit\n[Install]\nWantedBy=multi-user.target\n");
    // With no [Install] section there is nothing to enable; the link below is what starts this
    // unit.
    inventory::writeFile(lib + "/baseunit.service", "[Service]\nExecStart=/usr/sbin/baseunit\n");
    fs::create_directories(lib + "/sysinit.target.wants");
    // This target is relative and resolves inside the fixture, so the last check of the test can
    // use fs::exists on it.
    fs::create_symlink("../baseunit.service", lib + "/sysinit.target.wants/baseunit.service");

    openPage();
    ASSERT_TRUE(table);
    // Gives an empty string for an absent row as well as for an empty value, so the row's presence
    // is established first.
    auto value = [&](const QString& name, const char* key) {
        const int r = rowOf(name);
        return r < 0 ? QString() : table->tableDatas[size_t(r)].value(QString::fromUtf8(key)).toString();
    };
    ASSERT_TRUE(waitMain([&] { return rowOf("liveunit.service") >= 0; }, 10000)) << service->log();
    EXPECT_EQ(value("liveunit.service", "launchType"), "LaunchDaemons");
    EXPECT_EQ(value("liveunit.service", "disable"), "");
    EXPECT_EQ(value("liveunit.service", "参数"), "-f");
    EXPECT_EQ(value("vendunit.service", "launchType"), "LaunchDaemons");
    EXPECT_EQ(value("vendunit.service", "disable"), "disable");
    EXPECT_EQ(value("baseunit.service", "launchType"), "SystemLaunchDaemons");
    EXPECT_FALSE(table->cellWidget(QStringLiteral("disable"), rowOf("baseunit.service"))->isVisible());

    // Switching the package's unit on and off makes and removes its link, as systemctl would.
    const std::string link = etc + "/multi-user.target.wants/vendunit.service";
    flip(QStringLiteral("vendunit.service"));
    ASSERT_TRUE(waitMain([&] { return value("vendunit.service", "disable").isEmpty(); }));
    ASSERT_TRUE(fs::is_symlink(link));
    // The link names the unit without the fixture's root, in the same form as the administrator's
    // link above.
    EXPECT_EQ(fs::read_symlink(link).string(), "/usr/lib/systemd/system/vendunit.service");
    flip(QStringLiteral("vendunit.service"));
    ASSERT_TRUE(waitMain([&] { return value("vendunit.service", "disable") == "disable"; }));
    // symlink_status does not follow the link, so a link that is left but leads nowhere would
    // still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    // A row is named by its unit.
    EXPECT_EQ(value("liveunit.service", "路径"), "/usr/sbin/liveunit");
    // The package's unit offers no deletion; asked all the same (a list read before it was refused), the
    // service refuses, and the tab says why. The administrator's unit goes with its link.
    QStringList said;
    // Each sheet adds one text. A refused deletion gives two, the confirmation and the reason; a
    // successful one gives the confirmation alone.
    Alert::setModalHandler([&](Alert& alert) {
        said << alert.informativeText();
        return Alert::firstButtonReturn;
    });
    auto remove = [&](const QString& name) {
        const int row = rowOf(name);
        table->updateMarkedRow(row, QXKLCTableController::Marked::lastPointRow);
        auto* cell = static_cast<DeleteButtonCell*>(table->cellWidget(QStringLiteral("delete"), row));
        ASSERT_TRUE(cell && cell->btn->isVisible()) << name.toStdString();
        cell->btn->click();
    };
    table->updateMarkedRow(rowOf("vendunit.service"), QXKLCTableController::Marked::lastPointRow);
    EXPECT_FALSE(
        static_cast<DeleteButtonCell*>(table->cellWidget(QStringLiteral("delete"), rowOf("vendunit.service")))
            ->btn->isVisible());
    // Calls the deletion directly with the row, past the button that is not shown, so the request
    // really reaches the service.
    table->confirmDelete(table->tableDatas[size_t(rowOf("vendunit.service"))]);
    ASSERT_TRUE(waitMain([&] { return said.size() == 2; })) << service->log();
    EXPECT_EQ(said[1], QStringLiteral("vendunit.service删除失败：它的文件属于系统的软件包"));
    EXPECT_TRUE(fs::exists(lib + "/vendunit.service"));
    EXPECT_NE(service->log().find("belongs to the system's packages"), std::string::npos) << service->log();
    remove(QStringLiteral("liveunit.service"));
    ASSERT_TRUE(waitMain([&] { return rowOf("liveunit.service") < 0; })) << service->log();
    EXPECT_FALSE(fs::exists(etc + "/liveunit.service"));
    // The deleted unit's link was the last one in this folder, because switching vendunit off had
    // removed the other; the emptied folder has to go too. Leaving vendunit on would break this
    // check.
    EXPECT_FALSE(fs::exists(etc + "/multi-user.target.wants"));
    // Two texts from the refusal and one confirmation for liveunit.
    EXPECT_EQ(said.size(), 3); // no failure said for it
    EXPECT_TRUE(fs::exists(lib + "/sysinit.target.wants/baseunit.service"));
}

} // namespace
