// Messages of the injectable feed through the interceptor: process records and the process table,
// joined paths, signal numbers, and AUTH opens answered by policies at once or by a later owner.

#include "Core.h"
#include "EsEventFeed.h"
#include "LibrarySupport.h"
#include "kernel/Translate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace estest;
using namespace std::chrono_literals;

namespace {

// Base of the made-up pids. Tests that enter further processes in the table add offsets of their
// own (+1, +10, +20, +30), so an entry one test leaves behind, such as that of kActor + 1, does
// not answer for a process of another.
constexpr pid_t kActor = 3600001;
// File type bits and permissions together, as in st_mode: 0100000 marks a regular file, 0040000 a
// directory.
constexpr uint32_t kReg = 0100644;
constexpr uint32_t kDir = 0040755;

es_file_t file(const std::string& path, uint32_t mode) {
    es_file_t f;
    f.path = path;
    f.stat.st_mode = mode;
    return f;
}

// The event type and the action type are set separately and nothing here checks that they agree,
// so a caller that passes an AUTH type must pass ES_ACTION_TYPE_AUTH too. The executable is
// /usr/bin/actor whatever the pid; a record that shows another path took it from elsewhere.
es_message_t message(es_event_type_t type, pid_t pid, es_action_type_t action = ES_ACTION_TYPE_NOTIFY) {
    es_message_t m;
    m.event_type = type;
    m.action_type = action;
    m.process.audit_token = audit_token_for_pid(pid);
    m.process.executable = file("/usr/bin/actor", kReg);
    return m;
}

// An exec keeps its pid, so the acting process and the target carry the same one. They differ in
// the executable: the process still has /usr/bin/actor, the target has the new path.
es_message_t exec(pid_t pid, pid_t ppid, const std::string& path, std::vector<std::string> args) {
    es_message_t m = message(ES_EVENT_TYPE_NOTIFY_EXEC, pid);
    m.event.exec.target.audit_token = audit_token_for_pid(pid);
    m.event.exec.target.ppid = ppid;
    m.event.exec.target.executable = file(path, 0100755);
    m.event.exec.args = std::move(args);
    return m;
}

// The tests share one library and one feed, so each starts and ends with a fence: records of one
// test have arrived before the next one clears its sink and counts.
class InterceptorFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(startLibrary(), 0);
        fence(sink_);
        sink_.clear();
    }
    void TearDown() override { fence(sink_); }
    // Pushes the message and waits for all it produced.
    std::vector<uvetra_moninfo> recordsOf(es_message_t m) {
        // The order matters: what earlier pushes produced must arrive before the clear, or it
        // would be counted as this message's. The message is taken by value, so a caller can
        // change its own and push it again.
        fence(sink_);
        sink_.clear();
        // Signal records are masked out here and dropped again in the loop below, so that the
        // exact counts the tests expect do not depend on them.
        sink_.setMasks(~uint64_t(0), ~uint64_t(0), ~uint64_t(0) & ~(uint64_t(1) << PROC_signal), 0);
        EXPECT_EQ(EsEventFeed::shared().push(m), 1);
        fence(sink_);
        std::vector<uvetra_moninfo> out;
        for (const uvetra_moninfo& r : sink_.records())
            if (!isRecord(r, MT_procmon, PROC_signal))
                out.push_back(r);
        return out;
    }

    RecordSink sink_;
};

} // namespace

TEST_F(InterceptorFeed, ExecGivesBothRecordsAndExitOnlyKnownProcesses) {
    auto got = recordsOf(exec(kActor, kActor - 1, "/usr/bin/tool", {"tool", "-v", "x y"}));
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(isRecord(got[0], MT_procmon, PROC_exec));
    // The first record is told in the parent's name, with the new process as its target; the
    // second, below, is told by the new process itself and names the parent as ppid.
    EXPECT_EQ(got[0].header.pid, kActor - 1);
    EXPECT_EQ(got[0].procmon.exec.target_pid, kActor);
    EXPECT_STREQ(got[0].procmon.exec.path, "/usr/bin/tool");
    // Arguments are joined with single spaces and no quoting, so three arguments, the last being
    // "x y", read the same as four would.
    EXPECT_STREQ(got[0].procmon.exec.cmdln, "tool -v x y");
    ASSERT_TRUE(isRecord(got[1], MT_execmon, EXEC_create));
    EXPECT_EQ(got[1].header.pid, kActor);
    EXPECT_EQ(got[1].execmon.create.ppid, kActor - 1);
    EXPECT_STREQ(got[1].execmon.create.path, "/usr/bin/tool");
    EXPECT_STREQ(got[1].execmon.create.cmdln, "tool -v x y");

    es_message_t exit = message(ES_EVENT_TYPE_NOTIFY_EXIT, kActor);
    // A wait status, with the exit code in the second byte: code 3 is 3 << 8 = 768. The record
    // passes on the whole status, not the bare code.
    exit.event.exit.stat = 3 << 8;
    got = recordsOf(exit);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(isRecord(got[0], MT_execmon, EXEC_destroy));
    // The exit message itself names /usr/bin/actor, so this path can only come from the entry the
    // exec made in the process table.
    EXPECT_STREQ(got[0].execmon.destroy.path, "/usr/bin/tool");
    EXPECT_EQ(got[0].execmon.destroy.stat, 3 << 8);
    // The process left the table: its second exit, like any unknown pid's, gives nothing.
    EXPECT_TRUE(recordsOf(exit).empty());

    // Without arguments the command line stays empty; the path is not put in its place.
    got = recordsOf(exec(kActor + 1, kActor, "/usr/bin/bare", {}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].procmon.exec.cmdln, "");
    EXPECT_STREQ(got[1].execmon.create.cmdln, "");
}

TEST_F(InterceptorFeed, GapsInTheSourcesNumbersCountAsLostEvents) {
    uvetra_loss before = uvetra_lost_events();
    // 1, 2, 5 and 6: two messages between 2 and 5 never came. 0 is a source that does not number.
    for (uint64_t seq : {1, 2, 5, 6, 0, 7}) {
        es_message_t m = message(ES_EVENT_TYPE_NOTIFY_TRUNCATE, kActor);
        m.event.truncate.target = file("/tmp/t" + std::to_string(seq), kReg);
        m.global_seq_num = seq;
        EXPECT_EQ(recordsOf(m).size(), 1u) << seq;
    }
    uvetra_loss after = uvetra_lost_events();
    // Compared as differences, since the counters may already hold losses from before this test. A
    // gap counts for the source only; the queue's own count must stay as it was.
    EXPECT_EQ(after.source - before.source, 2u);
    EXPECT_EQ(after.queue, before.queue);
}

TEST_F(InterceptorFeed, AWriteOpenClosedUnchangedIsNoModification) {
    es_message_t close = message(ES_EVENT_TYPE_NOTIFY_CLOSE, kActor);
    close.event.close.target = file("/tmp/w", kReg);
    close.event.close.modified = false;
    EXPECT_TRUE(recordsOf(close).empty());
    close.event.close.modified = true;
    auto got = recordsOf(close);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(isRecord(got[0], MT_filemon, FILE_modified));
}

TEST_F(InterceptorFeed, JoinedPathsNeverDoubleTheSlash) {
    // One way of building a joined path: `make` puts the event in the given folder, `joined` reads
    // the field of the record where the full path ends up, and `name` is the last part expected
    // there.
    struct Case {
        const char* what;
        std::function<es_message_t(const std::string& dir)> make;
        std::function<std::string(const uvetra_moninfo&)> joined;
        const char* name;
    };
    const Case cases[] = {
        {"create",
         [](const std::string& dir) {
             es_message_t m = message(ES_EVENT_TYPE_NOTIFY_CREATE, kActor);
             m.event.create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
             m.event.create.new_path.dir = file(dir, kDir);
             m.event.create.new_path.filename = "x";
             m.event.create.new_path.mode = kReg;
             return m;
         },
         [](const uvetra_moninfo& r) { return std::string(r.filemon.path); }, "x"},
        {"rename",
         [](const std::string& dir) {
             es_message_t m = message(ES_EVENT_TYPE_NOTIFY_RENAME, kActor);
             m.event.rename.source = file("/src/a", kReg);
             m.event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
             m.event.rename.new_path.dir = file(dir, kDir);
             m.event.rename.new_path.filename = "y";
             return m;
         },
         [](const uvetra_moninfo& r) { return std::string(r.filemon.u.dest_fn); }, "y"},
        {"link",
         [](const std::string& dir) {
             es_message_t m = message(ES_EVENT_TYPE_NOTIFY_LINK, kActor);
             m.event.link.source = file("/src/a", kReg);
             m.event.link.target_dir = file(dir, kDir);
             m.event.link.target_filename = "l";
             return m;
         },
         [](const uvetra_moninfo& r) { return std::string(r.filemon.u.link_fn); }, "l"},
        {"uipc bind",
         [](const std::string& dir) {
             es_message_t m = message(ES_EVENT_TYPE_NOTIFY_UIPC_BIND, kActor);
             m.event.uipc_bind.dir = file(dir, kDir);
             m.event.uipc_bind.filename = "s";
             m.event.uipc_bind.mode = 0140755;
             return m;
         },
         [](const uvetra_moninfo& r) { return std::string(r.procmon.uipc_bind.name); }, "s"},
    };
    for (const Case& c : cases) {
        // The root, a plain folder and one with a trailing slash. With "x" they must give "/x",
        // "/var/run/x" and again "/var/run/x": a slash is added only where the folder does not end
        // in one.
        for (const std::string dir : {"/", "/var/run", "/var/run/"}) {
            auto got = recordsOf(c.make(dir));
            ASSERT_EQ(got.size(), 1u) << c.what;
            std::string expected = (dir == "/" ? std::string("/") : std::string("/var/run/")) + c.name;
            EXPECT_EQ(c.joined(got[0]), expected) << c.what << " in " << dir;
        }
    }
}

TEST_F(InterceptorFeed, SignalNumbersAreTheSystemsOwn) {
    // Linux numbers enter translated: its SIGCONT is our continue (19), its SIGTSTP our 18.
    EXPECT_EQ(kern::signalFromLinux(SIGCONT), kern::sig::CONT);
    EXPECT_EQ(kern::signalFromLinux(SIGSTOP), kern::sig::STOP);

    RecordSink owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle());
    ASSERT_NE(domain, nullptr);
    uvetra_policy_spec s{};
    s.resa.text = "*";
    s.event_id = UVETRA_EVENT_ID(MT_procmon, PROC_signal);
    s.verdict_mode = UVETRA_VERDICT_DENY;
    uint64_t handle = 0;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &handle, 1), 1);
    EsEventFeed::shared().push(exec(kActor + 10, 1, "/usr/bin/sender", {"sender"}));
    // The policy denies every signal, yet continue and signal 0, which delivers nothing and only
    // probes for the process, are let through. The numbers are the feed's own: read as Linux ones,
    // 19 would be a stop and 18 a continue, and the expected answers for CONT and TSTP would be
    // swapped.
    struct Case {
        int sig;
        es_auth_result_t result;
    } cases[] = {{kern::sig::CONT, ES_AUTH_RESULT_ALLOW},
                 {0, ES_AUTH_RESULT_ALLOW},
                 {kern::sig::TSTP, ES_AUTH_RESULT_DENY},
                 {kern::sig::STOP, ES_AUTH_RESULT_DENY},
                 {kern::sig::TERM, ES_AUTH_RESULT_DENY}};
    for (const Case& c : cases) {
        es_message_t m = message(ES_EVENT_TYPE_AUTH_SIGNAL, kActor + 10, ES_ACTION_TYPE_AUTH);
        m.event.signal.sig = c.sig;
        m.event.signal.target.audit_token = audit_token_for_pid(kActor + 11);
        m.event.signal.target.executable = file("/usr/bin/target", kReg);
        ASSERT_EQ(EsEventFeed::shared().push(m), 1);
        // The response is looked up by the message's seq_num, which is read after the push because
        // message() sets none.
        auto r = EsEventFeed::shared().waitResponse(m.seq_num, 5s);
        ASSERT_TRUE(r.has_value()) << c.sig;
        EXPECT_EQ(r->result, c.result) << c.sig;
    }
    // The policy goes before its domain, and the fence comes last, while `owner` still exists to
    // receive what is on its way to it.
    uvetra_free_policy(domain, &handle, 1);
    uvetra_poldom_destroy(domain);
    fence(owner);
}

TEST_F(InterceptorFeed, AuthOpensAnsweredByDenyExemptAndALaterOwner) {
    EsEventFeed::shared().push(exec(kActor + 20, 1, "/usr/bin/reader", {"reader"}));
    RecordSink owner;
    std::promise<void> release;
    // Shared, because the callback waits on it once for each question; after the release, further
    // waits return at once.
    std::shared_future<void> released = release.get_future().share();
    owner.answer = [&](const uvetra_moninfo* r) {
        // Records that ask nothing return before the wait, so only real questions are held up. For
        // those, 1 refuses and 0 allows.
        if (r->header.notify_only)
            return 0;
        released.wait(); // the owner takes its time
        return std::string(r->filemon.path).find("refuse") != std::string::npos ? 1 : 0;
    };
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle());
    ASSERT_NE(domain, nullptr);
    auto spec = [](const char* res, int32_t mode) {
        uvetra_policy_spec s{};
        s.resa.text = res;
        s.event_id = UVETRA_EVENT_ID(MT_filemon, FILE_open);
        s.verdict_mode = mode;
        return s;
    };
    // The first two overlap: /secret/public.txt matches both, and the exemption must win over the
    // denial.
    uvetra_policy_spec specs[] = {spec("/secret/*", UVETRA_VERDICT_DENY),
                                  spec("/secret/public*", UVETRA_VERDICT_EXEMPT),
                                  spec("/asked/*", UVETRA_VERDICT_OWNER_LATER)};
    uint64_t handles[3];
    ASSERT_EQ(uvetra_alloc_policy(domain, specs, handles, 3), 3);

    auto open = [](const std::string& path) {
        es_message_t m = message(ES_EVENT_TYPE_AUTH_OPEN, kActor + 20, ES_ACTION_TYPE_AUTH);
        m.event.open.file = file(path, kReg);
        // An allowed open is answered with the flags it asked for, here 3, and a refused one with
        // 0.
        m.event.open.fflag = 0x3;
        EXPECT_EQ(EsEventFeed::shared().push(m), 1);
        return m.seq_num;
    };
    auto flags = [](uint64_t seq) {
        auto r = EsEventFeed::shared().waitResponse(seq, 5s);
        EXPECT_TRUE(r && r->isFlags);
        // A missing response becomes nullopt, which equals no number, so a timeout cannot pass for
        // the 0 of a denial.
        return r ? std::optional<uint32_t>(r->flags) : std::nullopt;
    };
    EXPECT_EQ(flags(open("/secret/key")), 0u);        // denied at once
    EXPECT_EQ(flags(open("/secret/public.txt")), 3u); // exempted in its domain
    EXPECT_EQ(flags(open("/elsewhere")), 3u);         // no policy

    uint64_t allowLater = open("/asked/fine");
    uint64_t refuseLater = open("/asked/refuse");
    // Held until the owner answers.
    std::this_thread::sleep_for(100ms);
    // Looked up without waiting: the pause before gave a wrongly early answer time to show, and a
    // slow machine cannot make this check fail.
    EXPECT_FALSE(EsEventFeed::shared().response(allowLater).has_value());
    EXPECT_FALSE(EsEventFeed::shared().response(refuseLater).has_value());
    release.set_value();
    EXPECT_EQ(flags(allowLater), 3u);
    EXPECT_EQ(flags(refuseLater), 0u);

    uvetra_free_policy(domain, handles, 3);
    uvetra_poldom_destroy(domain);
    fence(owner);
}

namespace {

// In a process of its own: two opens held for an owner that takes its time over the first; the
// finalize lets the second through rather than dropping it unanswered.
int finalizeWithHeldOpens() {
    // Each stage that fails returns its own number, which becomes the exit code of the child
    // process and so tells how far it got.
    if (uvetra_init() != 0)
        return 1;
    EsEventFeed& feed = EsEventFeed::shared();
    feed.push(exec(kActor + 30, 1, "/usr/bin/reader", {"reader"}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> asked;
    std::atomic<bool> once{false};
    static RecordSink* owner = new RecordSink(); // freed by the finalize
    owner->answer = [&](const uvetra_moninfo*) {
        // Only the first call signals and waits. Later ones must skip this, as setting a promise a
        // second time throws.
        if (!once.exchange(true)) {
            asked.set_value();
            released.wait();
        }
        return 0;
    };
    uvetra_poldom* domain = uvetra_poldom_creat(owner->handle());
    uvetra_policy_spec s{};
    s.resa.text = "/held/*";
    s.event_id = UVETRA_EVENT_ID(MT_filemon, FILE_open);
    s.verdict_mode = UVETRA_VERDICT_OWNER_LATER;
    uint64_t handle;
    if (!domain || uvetra_alloc_policy(domain, &s, &handle, 1) != 1)
        return 2;
    uint64_t seqs[2];
    for (int i = 0; i < 2; ++i) {
        es_message_t m = message(ES_EVENT_TYPE_AUTH_OPEN, kActor + 30, ES_ACTION_TYPE_AUTH);
        m.event.open.file = file("/held/" + std::to_string(i), kReg);
        m.event.open.fflag = 0x1;
        if (feed.push(m) != 1)
            return 3;
        seqs[i] = m.seq_num;
    }
    // Finalize must not start before the owner is busy with the first open, or there might be
    // nothing held to test.
    asked.get_future().wait();
    // On a thread of its own, since this one still has to release the owner: a finalize that waits
    // for the owner's callback would otherwise never return. The short pause lets it get under way
    // first.
    std::thread finalizer([] { uvetra_finalize(); });
    std::this_thread::sleep_for(50ms);
    release.set_value();
    finalizer.join();
    for (uint64_t seq : seqs) {
        std::optional<EsResponse> r = feed.response(seq);
        // Both opens must carry the flag they asked for, 0x1; an open dropped without an answer
        // has no response, and a refused one would show 0.
        if (!r || !r->isFlags || r->flags != 0x1)
            return 4;
    }
    return 0;
}

} // namespace

TEST(InterceptorFinalizeDeathTest, HeldOpensAreAnsweredAtFinalize) {
    // In this style the child runs the test program afresh up to this test instead of continuing
    // from a bare fork, which would copy the library's state without the threads that earlier
    // tests started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(finalizeWithHeldOpens()), ::testing::ExitedWithCode(0), "");
}
