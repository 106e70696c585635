// The installer's sequences through the activation layer, with a bundle and a service program of the test's
// own (its own identifier, so the machine's service is never touched), and the content filter's set-up.

#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "SEInstaller.h"
#include "ShellTestDirs.h"
#include "foundation/Settings.h"
#include "networkextension/FilterManager.h"
#include "systemextensions/SystemExtensionManager.h"

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Installer : public ::testing::Test {
  protected:
    void SetUp() override {
        identifier = "test.tarvex.shell" + std::to_string(::getpid()) + ".Ex";
        root = shelltest::makeTempDir("installer");
        bundle = root + "/Tarvex.app";
        env.bundlePath = bundle;
        env.stateDir = root + "/state";
        env.procRoot = "/proc";
        env.privileged = [this] { return privileged; };
        env.privilegedHelper = root + "/helper";
        env.pkexec = "";
        env.approvalPollInterval = 0.05;
        env.stopTimeout = 2.0;
        sysext::SystemExtensionManager::sharedManager().setEnvironment(env);
        filter = ne::FilterManager::sharedManager();
        filter->reset();
        ::unlink(ne::FilterManager::preferencesPath().c_str());
        installer = std::make_shared<SEInstaller>();
        installer->extensionIdentifier = identifier;
        installer->needsUserApproval = [this] { ++approvals; };
        installer->finish = [this](std::optional<ns::Error> error) { finishes.push_back(error); };
    }
    void TearDown() override {
        // The next test's service has the same identifier: a killed one must be gone before it starts, or the
        // installer would take it for a running service.
        EXPECT_TRUE(killService(30000));
        sysext::SystemExtensionManager::sharedManager().setEnvironment({});
        filter->reset();
        ::unlink(ne::FilterManager::preferencesPath().c_str());
        shelltest::removeAll(root);
    }

    // Puts a service of that version into the test bundle.
    void makeBundle(const std::string& version) {
        const std::string ext = sysext::SystemExtensionManager::extensionPathInBundle(bundle, identifier);
        std::filesystem::create_directories(ext + "/Contents/MacOS");
        std::ofstream(ext + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>TarvexEx</string>"
            << "<key>CFBundleShortVersionString</key><string>1.0.0</string>"
            << "<key>CFBundleVersion</key><string>" << version << "</string></dict></plist>\n";
        // A new bundle replaces the program file (the running one keeps its old file).
        std::filesystem::remove(ext + "/Contents/MacOS/TarvexEx");
        std::filesystem::copy_file(TARVEX_FAKE_SERVICE, ext + "/Contents/MacOS/TarvexEx");
        ::chmod((ext + "/Contents/MacOS/TarvexEx").c_str(), 0755);
    }
    // Installs and starts the bundle's service as the privileged step does.
    void installNow() {
        auto ext = sysext::SystemExtensionManager::readExtension(
            sysext::SystemExtensionManager::extensionPathInBundle(bundle, identifier));
        ASSERT_TRUE(ext.has_value());
        auto e = env;
        ASSERT_FALSE(sysext::SystemExtensionManager::installAndStart(e, *ext).has_value());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !running().empty(); }, 30000));
    }
    // Kills the running service (this test's own program); answers whether it was gone within `ms`.
    bool killService(int ms) {
        for (pid_t pid : running())
            if (pid > 0)
                ::kill(pid, SIGKILL);
        return QTest::qWaitFor([&] { return running().empty(); }, ms);
    }
    std::vector<pid_t> running() const {
        return sysext::SystemExtensionManager::sharedManager().runningProcesses(identifier);
    }
    std::optional<std::string> installedVersion() const {
        auto e = env;
        auto installed = sysext::SystemExtensionManager::installedExtension(e, identifier);
        return installed ? std::optional<std::string>(installed->bundleVersion) : std::nullopt;
    }
    bool waitFinishes(size_t n, int ms = 30000) {
        return QTest::qWaitFor([&] { return finishes.size() >= n; }, ms);
    }

    std::string identifier, root, bundle;
    sysext::SystemExtensionManager::Environment env;
    bool privileged = true;
    std::shared_ptr<ne::FilterManager> filter;
    std::shared_ptr<SEInstaller> installer;
    int approvals = 0;
    std::vector<std::optional<ns::Error>> finishes;
};

} // namespace

TEST_F(Installer, FreshInstallStartsTheServiceAndConfiguresTheFilter) {
    makeBundle("7");
    EXPECT_TRUE(running().empty());
    installer->activate();
    ASSERT_TRUE(waitFinishes(1));
    QTest::qWait(100);
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_FALSE(finishes[0].has_value());
    EXPECT_EQ(approvals, 0);
    EXPECT_EQ(running().size(), 1u);
    EXPECT_EQ(installedVersion(), "7");
    EXPECT_FALSE(installer->installed);
    auto stored = ne::FilterManager::readPreferences(ne::FilterManager::preferencesPath());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->enabled);
    ASSERT_TRUE(stored->providerConfiguration.has_value());
    EXPECT_TRUE(stored->providerConfiguration->filterSockets);
    EXPECT_FALSE(stored->providerConfiguration->filterPackets);
    EXPECT_EQ(stored->localizedDescription, "Tarvex");
    EXPECT_EQ(stored->grade, ne::FilterGrade::inspector);
}

// The filter as the last quit left it: switched off, its configuration kept.
constexpr const char* kFilterAsQuitLeftIt =
    R"({"enabled":false,"localizedDescription":"Other","grade":1,"providerConfiguration":{"filterSockets":true,"filterPackets":true}})";

TEST_F(Installer, SameVersionRunningFinishesAtOnceAndAgainAndSwitchesTheFilterBackOn) {
    makeBundle("7");
    installNow();
    const std::string path = ne::FilterManager::preferencesPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << kFilterAsQuitLeftIt;
    const std::vector<pid_t> before = running();
    installer->activate();
    // The running test reports at once, before the request.
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_FALSE(finishes[0].has_value());
    ASSERT_TRUE(waitFinishes(2));
    QTest::qWait(100);
    ASSERT_EQ(finishes.size(), 2u);
    EXPECT_FALSE(finishes[1].has_value());
    EXPECT_TRUE(installer->installed);
    EXPECT_EQ(running(), before);
    // Only `enabled` changes.
    auto stored = ne::FilterManager::readPreferences(path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->enabled);
    EXPECT_EQ(stored->localizedDescription, "Other");
    EXPECT_EQ(static_cast<int64_t>(stored->grade), 1);
    ASSERT_TRUE(stored->providerConfiguration.has_value());
    EXPECT_TRUE(stored->providerConfiguration->filterPackets);
}

TEST_F(Installer, SameVersionNotRunningIsStartedWithoutAnEarlyFinish) {
    makeBundle("7");
    installNow();
    ASSERT_TRUE(killService(30000));
    installer->activate();
    EXPECT_TRUE(finishes.empty());
    ASSERT_TRUE(waitFinishes(1));
    EXPECT_FALSE(finishes[0].has_value());
    EXPECT_TRUE(installer->installed);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !running().empty(); }, 30000));
    auto stored = ne::FilterManager::readPreferences(ne::FilterManager::preferencesPath());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->enabled);
}

// After a restart without root: the installed service no longer runs and only the privileged step can start
// it, so the request asks for approval as an installation does; once the service runs it counts as installed.
TEST_F(Installer, SameVersionNotRunningWithoutRootAsksForApprovalThenCountsAsInstalled) {
    makeBundle("7");
    installNow();
    ASSERT_TRUE(killService(30000));
    privileged = false;
    installer->activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return approvals == 1; }, 30000));
    QTest::qWait(200);
    EXPECT_TRUE(finishes.empty());
    EXPECT_TRUE(running().empty());
    // The administrator runs the privileged step.
    installNow();
    ASSERT_TRUE(waitFinishes(1));
    EXPECT_FALSE(finishes[0].has_value());
    EXPECT_TRUE(installer->installed);
    EXPECT_FALSE(running().empty());
    QTest::qWait(100);
    EXPECT_EQ(finishes.size(), 1u);
    EXPECT_EQ(approvals, 1);
    auto stored = ne::FilterManager::readPreferences(ne::FilterManager::preferencesPath());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->enabled);
}

TEST_F(Installer, OtherVersionOlderOrNewerIsReplaced) {
    for (const char* next : {"10", "9"}) { // "10" < "9" as numbers would not matter: any difference replaces
        SCOPED_TRACE(next);
        finishes.clear();
        makeBundle(next == std::string("10") ? "7" : "10");
        installNow();
        const std::vector<pid_t> old = running();
        ASSERT_EQ(old.size(), 1u);
        makeBundle(next);
        installer->activate();
        ASSERT_TRUE(waitFinishes(2)); // early report (running) and the request's
        EXPECT_FALSE(finishes[0].has_value());
        EXPECT_FALSE(finishes[1].has_value());
        EXPECT_EQ(installedVersion(), next);
        ASSERT_TRUE(QTest::qWaitFor([&] { return running().size() == 1 && running() != old; }, 30000));
        EXPECT_FALSE(installer->installed);
    }
}

TEST_F(Installer, WithoutPrivilegeAsksForApprovalAndFinishesOnceApproved) {
    makeBundle("7");
    privileged = false;
    installer->activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return approvals == 1; }, 30000));
    QTest::qWait(200);
    EXPECT_TRUE(finishes.empty());
    EXPECT_TRUE(running().empty());
    // No pkexec here: approving shows the command that does the privileged step.
    auto command = sysext::SystemExtensionManager::sharedManager().approve();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command, "sudo " + root + "/helper activate");
    // The administrator runs it.
    installNow();
    ASSERT_TRUE(waitFinishes(1));
    EXPECT_FALSE(finishes[0].has_value());
    EXPECT_TRUE(filter->enabled());
}

// An app without root cannot read which program root's service runs: it finds the service through the record
// of the installed service, as long as the recorded process runs and only its owner could have written it.
TEST_F(Installer, RunningServiceIsSeenWithoutRootThroughItsRecord) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look at the service as another user";
    makeBundle("7");
    ::chmod(root.c_str(), 0755); // another user may look into the state folder, as into the shared one
    installNow();
    const std::vector<pid_t> service = running();
    ASSERT_EQ(service.size(), 1u);
    // What a process of the user nobody sees: 1 the service, 0 nothing, 2 something else.
    auto seenByNobody = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(99);
            const auto seen = sysext::SystemExtensionManager::sharedManager().runningProcesses(identifier);
            ::_exit(seen == service ? 1 : seen.empty() ? 0 : 2);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(seenByNobody(), 1);

    const std::string record = env.stateDir + "/" + identifier + ".json";
    const std::string stored = readText(record);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"writable by others", [&] { ::chmod(record.c_str(), 0666); }},
        {"another start of that pid",
         [&] {
             auto j = nlohmann::json::parse(stored);
             j["started"] = j["started"].get<uint64_t>() + 1;
             std::ofstream(record, std::ios::trunc) << j.dump();
         }},
        {"no process named",
         [&] { std::ofstream(record, std::ios::trunc) << R"({"bundleIdentifier":"x"})"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(seenByNobody(), 0);
        std::ofstream(record, std::ios::trunc) << stored;
        ::chmod(record.c_str(), 0644);
        EXPECT_EQ(seenByNobody(), 1);
    }
    // The recorded process ended.
    ::kill(service[0], SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return running().empty(); }, 30000));
    EXPECT_EQ(seenByNobody(), 0);
}

TEST_F(Installer, ApprovalThroughPkexecRunsTheHelper) {
    makeBundle("7");
    const std::string log = root + "/pkexec.log";
    std::ofstream(root + "/pkexec") << "#!/bin/sh\necho \"$@\" > " << log << "\n";
    ::chmod((root + "/pkexec").c_str(), 0755);
    env.pkexec = root + "/pkexec";
    sysext::SystemExtensionManager::sharedManager().setEnvironment(env);
    EXPECT_FALSE(sysext::SystemExtensionManager::sharedManager().approve().has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !readText(log).empty(); }, 30000));
    EXPECT_EQ(readText(log), root + "/helper activate\n");
}

TEST_F(Installer, FailureReportsTheErrorAndLeavesTheFilter) {
    // No service in the bundle.
    std::filesystem::create_directories(bundle + "/Contents");
    installer->activate();
    ASSERT_TRUE(waitFinishes(1));
    ASSERT_TRUE(finishes[0].has_value());
    EXPECT_EQ(finishes[0]->domain, sysext::kErrorDomain);
    EXPECT_EQ(finishes[0]->code, sysext::extensionNotFound);
    EXPECT_FALSE(std::filesystem::exists(ne::FilterManager::preferencesPath()));
}

TEST_F(Installer, FilterIsConfiguredOnlyWhenNotEnabledAndCreatedOnlyWhenAbsent) {
    struct Case {
        const char* name;
        const char* stored; // nullptr: no file
        bool expectRewrite;
        bool expectPackets;
        const char* expectDescription;
        int64_t expectGrade;
    };
    const Case cases[] = {
        {"absent", nullptr, true, false, "Tarvex", 2},
        {"present, disabled",
         R"({"enabled":false,"localizedDescription":"Other","grade":1,"providerConfiguration":{"filterSockets":false,"filterPackets":true}})",
         true, true, "Other", 1},
        {"already enabled", R"({"enabled":true,"localizedDescription":"Other","grade":1})", false, false,
         "Other", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finishes.clear();
        filter->reset();
        const std::string path = ne::FilterManager::preferencesPath();
        ::unlink(path.c_str());
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (c.stored)
            std::ofstream(path) << c.stored;
        installer->didFinishWithResult(sysext::ActivationRequest(identifier, dispatch::mainQueue()),
                                       sysext::RequestResult::completed);
        ASSERT_TRUE(waitFinishes(1));
        EXPECT_FALSE(finishes[0].has_value());
        const std::string text = readText(path);
        if (!c.expectRewrite) {
            EXPECT_EQ(text, c.stored);
            continue;
        }
        auto stored = ne::FilterPreferences::fromText(text);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(stored->enabled);
        EXPECT_EQ(stored->localizedDescription, c.expectDescription);
        EXPECT_EQ(static_cast<int64_t>(stored->grade), c.expectGrade);
        ASSERT_TRUE(stored->providerConfiguration.has_value());
        EXPECT_EQ(stored->providerConfiguration->filterPackets, c.expectPackets);
    }
}

TEST_F(Installer, OtherResultsReportNothingAndSaveFailureReloads) {
    installer->didFinishWithResult(sysext::ActivationRequest(identifier, dispatch::mainQueue()),
                                   static_cast<sysext::RequestResult>(7));
    QTest::qWait(200);
    EXPECT_TRUE(finishes.empty());

    // The file cannot be written (the process may write no file longer than a few bytes, which holds for
    // root too): the save fails, finish gets the error, and the state in memory goes back to what is stored
    // (nothing, so not enabled).
    const std::string path = ne::FilterManager::preferencesPath();
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit tiny = before;
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    installer->didFinishWithResult(sysext::ActivationRequest(identifier, dispatch::mainQueue()),
                                   sysext::RequestResult::completed);
    const bool done = waitFinishes(1);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &old, nullptr);
    const bool reloaded = QTest::qWaitFor([&] { return !filter->enabled(); }, 30000);
    // No temporary file is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(std::filesystem::path(path).filename().string() + ".new"),
                  std::string::npos)
            << e.path();
    ASSERT_TRUE(done);
    ASSERT_TRUE(finishes[0].has_value());
    EXPECT_EQ(finishes[0]->domain, ne::kFilterErrorDomain);
    EXPECT_EQ(finishes[0]->code, int64_t(ne::configurationInternalError)) << finishes[0]->description();
    EXPECT_TRUE(reloaded);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FilterPreferences, TextRoundTripAndRejectsWrongTypes) {
    ne::FilterPreferences p;
    p.enabled = true;
    p.localizedDescription = "Tarvex \"x\"";
    p.grade = ne::FilterGrade::inspector;
    p.providerConfiguration = ne::FilterProviderConfiguration{true, false};
    EXPECT_EQ(ne::FilterPreferences::fromText(p.toText()), p);
    for (const char* bad : {"", "[]", R"({"enabled":"yes"})", R"({"enabled":true,"grade":3})",
                            R"({"enabled":true,"providerConfiguration":{"filterSockets":1}})"})
        EXPECT_FALSE(ne::FilterPreferences::fromText(bad).has_value()) << bad;
}
