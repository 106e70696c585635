// Policy domains and verdicts, driven by AUTH messages of the EndpointSecurity feed.

#include "Core.h"
#include "EventTables.h"
#include "ProcessTable.h"
#include "UvetraTestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

using namespace uvetra_test;

namespace {

// Each test pushes event messages into the shared feed and checks two results: the answer given to
// the AUTH message and the records that reach the policy's owner. A Recorder supplies a client
// handle, a policy domain is created on that handle, specs are turned into policies in the domain,
// and ask() pushes a message and waits for its answer by sequence number. The feed and the policy
// counts are shared by the tests, so tests destroy their domains before they end. Where a record
// arrives from another thread, a fence or a wait has to come before the records are read.
constexpr pid_t kActor = 3300001;
constexpr auto kWait = std::chrono::seconds(10);

// Fields without a parameter here, such as proc_path and blob, stay zero and are filled in by the
// tests that need them. The texts are kept as bare pointers, so they must outlive the use of the
// spec. The class and the type are packed together into event_id.
uvetra_policy_spec spec(uint32_t mon_type, uint32_t act, int32_t mode, const char* resa,
                        const char* resb = nullptr, int32_t kind = UVETRA_POLICY_RESOURCE,
                        uint64_t user = 0) {
    uvetra_policy_spec s{};
    s.resa.text = resa;
    s.resb.text = resb;
    s.kind = kind;
    s.event_id = UVETRA_EVENT_ID(mon_type, act);
    s.verdict_mode = mode;
    s.user_data = user;
    return s;
}

class PolicyTest : public ::testing::Test {
  protected:
    // The exec message makes kActor a known process running /usr/bin/actor. Policies are only
    // matched for processes that can be looked up, so it has to follow the reset and precede the
    // messages of the test itself.
    void SetUp() override {
        ensureInit();
        EsEventFeed::shared().reset();
        EsEventFeed::shared().push(execMessage(kActor, 1, "/usr/bin/actor", {"actor"}));
    }

    // Pushes the message and returns the answer given to it, waiting for a held one.
    static std::optional<EsResponse> ask(es_message_t m) {
        EsEventFeed& feed = EsEventFeed::shared();
        // Any other result means there is no single answer to wait for, so the caller gets an
        // empty value instead of sitting out kWait.
        if (feed.push(m) != 1)
            return std::nullopt;
        return feed.waitResponse(m.seq_num, kWait);
    }
    // A missing answer returns false just as an allowed one does, so the expectation inside makes
    // it fail the test rather than pass for an allow. This suits answers that carry a result; open
    // messages are answered with flags and are checked through ask() directly.
    static bool denied(es_message_t m) {
        std::optional<EsResponse> r = ask(std::move(m));
        EXPECT_TRUE(r.has_value());
        return r && r->result == ES_AUTH_RESULT_DENY;
    }
    // Waits until everything queued so far was delivered; the recorder has the signal mask.
    static void fence(Recorder& rec) { ASSERT_TRUE(rec.waitForMarker(pushMarker(kActor))); }
    // The marker pushed by fence() arrives as a process record because of the signal mask.
    // Dropping that class leaves the file records that came through a policy.
    static std::vector<Seen> ownerRecords(Recorder& rec) {
        std::vector<Seen> out;
        for (const Seen& s : rec.records())
            if (s.info.header.mon_type != MT_procmon)
                out.push_back(s);
        return out;
    }
};

TEST_F(PolicyTest, DenyPolicyDeniesAndInformsItsOwner) {
    Recorder owner;
    // The owner subscribes to signals alone, so a FILE_remove record can reach it only through its
    // policy, while the fence marker still gets through.
    owner.setMasks(0, 0, 1u << PROC_signal, 0);
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    ASSERT_NE(domain, nullptr);
    uvetra_policy_spec s = spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/*");
    s.user_data = 0xABCD;
    uint64_t handle = 0;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &handle, 1), 1);
    EXPECT_NE(handle, 0u);
    // The count and the feed subscription follow the policy's life: one policy switches
    // AUTH_UNLINK on, and freeing it below brings the count back to 0 and takes the subscription
    // away.
    EXPECT_EQ(evt_policy_count(MT_filemon, FILE_remove), 1);
    EXPECT_TRUE(EsEventFeed::shared().subscriptions().count(ES_EVENT_TYPE_AUTH_UNLINK));

    // Of these five messages only the first meets every condition: a path under /tmp, a plain file
    // and a known process. The others differ from it in a single point each, so a wrong denial
    // shows which condition was lost.
    EXPECT_TRUE(denied(unlinkMessage(kActor, "/tmp/x", ES_ACTION_TYPE_AUTH)));
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/var/x", ES_ACTION_TYPE_AUTH)));
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/tmp/dir", ES_ACTION_TYPE_AUTH, kDir))); // FILE_rmdir
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/tmp/lnk", ES_ACTION_TYPE_AUTH, kLink)));
    EXPECT_FALSE(denied(unlinkMessage(kActor + 77, "/tmp/x", ES_ACTION_TYPE_AUTH))); // unknown process
    fence(owner);
    std::vector<Seen> got = ownerRecords(owner);
    // Messages that were not denied leave no record with the owner, so five pushes give one
    // record.
    ASSERT_EQ(got.size(), 1u);
    const uvetra_moninfo& r = got[0].info;
    EXPECT_EQ(r.header.mon_type, MT_filemon);
    EXPECT_EQ(r.header.act, unsigned(FILE_remove));
    EXPECT_EQ(r.header.pid, kActor);
    // Together these two say that the verdict has already been reached and the owner is merely
    // told of it.
    EXPECT_EQ(r.header.notify_only, 1);
    EXPECT_EQ(r.header.denied, 1);
    // The handle and user_data come back unchanged, which lets an owner with several policies tell
    // which one matched.
    EXPECT_EQ(r.header.policy_handle, handle);
    EXPECT_EQ(r.header.policy_data, 0xABCDu);
    EXPECT_STREQ(r.filemon.path, "/tmp/x");

    EXPECT_EQ(uvetra_free_policy(domain, &handle, 1), 1);
    EXPECT_EQ(evt_policy_count(MT_filemon, FILE_remove), 0);
    EXPECT_FALSE(EsEventFeed::shared().subscriptions().count(ES_EVENT_TYPE_AUTH_UNLINK));
    uvetra_poldom_destroy(domain);
    drainQueue();
}

TEST_F(PolicyTest, ExactResourcesMatchCaseFoldedThroughTheTree) {
    Recorder owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    // Both specs have the same text and differ only in the program, so freeing one shows that
    // policies sharing a resource are kept apart.
    uvetra_policy_spec specs[2] = {spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/Exact"),
                                   spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/Exact")};
    specs[1].proc_path = "/usr/bin/other";
    uint64_t handles[2];
    ASSERT_EQ(uvetra_alloc_policy(domain, specs, handles, 2), 2);
    EXPECT_TRUE(denied(unlinkMessage(kActor, "/TMP/EXACT", ES_ACTION_TYPE_AUTH)));
    // An exact resource has to match in full: "/tmp/exact2" merely starts with the policy's text
    // and is allowed.
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/tmp/exact2", ES_ACTION_TYPE_AUTH)));
    EXPECT_EQ(uvetra_free_policy(domain, &handles[0], 1), 1);
    // Only the policy for another program is left.
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/tmp/exact", ES_ACTION_TYPE_AUTH)));
    // handles[1] was never freed by hand, so the count of 0 below shows that destroying a domain
    // also releases the policies still in it.
    uvetra_poldom_destroy(domain);
    EXPECT_EQ(evt_policy_count(MT_filemon, FILE_remove), 0);
    drainQueue();
}

// A process whose start the library never heard of (its exec record lost on the way) is still judged,
// under the program it runs.
TEST_F(PolicyTest, AProcessWhoseStartWasNeverToldIsJudgedUnderItsProgram) {
    if (!ulumex_available())
        GTEST_SKIP() << "no process diagnostics to look the process up";
    char program[PATH_MAX];
    // The policy has to name the file that really runs. Where /bin is a link to /usr/bin, for
    // example, "/bin/sleep" resolves to "/usr/bin/sleep", and the unresolved text would not match.
    ASSERT_NE(realpath("/bin/sleep", program), nullptr);
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    ASSERT_GT(child, 0);
    // Its command line is in place once the new image runs.
    for (int i = 0; i < 500; ++i) {
        // The file is opened anew on each round because its content changes with the exec.
        // Arguments in it are separated by NUL bytes, so reading up to the first NUL yields
        // "sleep". The loop gives up after 500 rounds of 10 ms, about five seconds.
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
        std::string first;
        if (std::getline(cmdline, first, '\0') && first == "sleep")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Recorder owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    // Each policy has its own path, so each answer below tests one policy: without a program it
    // applies to the child, with the child's own program it applies too, and with another program
    // it does not.
    uvetra_policy_spec specs[3] = {spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/any"),
                                   spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/its"),
                                   spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/other")};
    specs[1].proc_path = program;
    specs[2].proc_path = "/usr/bin/other";
    uint64_t handles[3];
    ASSERT_EQ(uvetra_alloc_policy(domain, specs, handles, 3), 3);
    EXPECT_TRUE(denied(unlinkMessage(child, "/tmp/any", ES_ACTION_TYPE_AUTH)));
    EXPECT_TRUE(denied(unlinkMessage(child, "/tmp/its", ES_ACTION_TYPE_AUTH)));
    EXPECT_FALSE(denied(unlinkMessage(child, "/tmp/other", ES_ACTION_TYPE_AUTH)));
    uvetra_poldom_destroy(domain);
    ::kill(child, SIGKILL); // our child, pid > 0
    ::waitpid(child, nullptr, 0);
    drainQueue();
}

TEST_F(PolicyTest, ExemptPolicyCancelsItsDomainsMatches) {
    Recorder owner;
    owner.setMasks(0, 0, 1u << PROC_signal, 0);
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    // Event and resource are the same in both specs, so the deny policy would match by itself. The
    // exempt one cancels that match, which removes the denial and the owner's record alike.
    uvetra_policy_spec specs[2] = {spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/*"),
                                   spec(MT_filemon, FILE_remove, UVETRA_VERDICT_EXEMPT, "/tmp/*")};
    uint64_t handles[2];
    ASSERT_EQ(uvetra_alloc_policy(domain, specs, handles, 2), 2);
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/tmp/x", ES_ACTION_TYPE_AUTH)));
    // Without the fence an empty list would prove nothing, as a record could still be on its way.
    fence(owner);
    EXPECT_TRUE(ownerRecords(owner).empty());
    uvetra_poldom_destroy(domain);
    drainQueue();
}

TEST_F(PolicyTest, OwnerDecidesAtOnceOnTheQueryingThread) {
    Recorder owner;
    std::thread::id caller;
    owner.onRecord = [&](const uvetra_moninfo*) { caller = std::this_thread::get_id(); };
    // A return value of 1 denies and 0 allows, so the path in the message picks the verdict:
    // "/tmp/deny" is refused and "/tmp/fine" goes through.
    owner.answer = [](const uvetra_moninfo* info) { return strstr(info->filemon.path, "deny") ? 1 : 0; };
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    uvetra_policy_spec s = spec(MT_filemon, FILE_remove, 5, "/tmp/*");
    s.user_data = 42;
    uint64_t handle;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &handle, 1), 1);
    EXPECT_TRUE(denied(unlinkMessage(kActor, "/tmp/deny", ES_ACTION_TYPE_AUTH)));
    // The callback ran inside push() on this thread. That is also why the records can be read
    // below without a fence.
    EXPECT_EQ(caller, std::this_thread::get_id());
    EXPECT_FALSE(denied(unlinkMessage(kActor, "/tmp/fine", ES_ACTION_TYPE_AUTH)));
    std::vector<Seen> got = owner.records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].info.header.notify_only, 0);
    // The record is made before the owner answers, so denied is still 0 here although this very
    // message ends up refused.
    EXPECT_EQ(got[0].info.header.denied, 0);
    EXPECT_EQ(got[0].info.header.policy_data, 42u);
    uvetra_poldom_destroy(domain);
    drainQueue();
}

TEST_F(PolicyTest, OwnerDecidesLaterOnTheWorker) {
    Recorder owner;
    std::thread::id caller;
    owner.onRecord = [&](const uvetra_moninfo*) { caller = std::this_thread::get_id(); };
    owner.answer = [](const uvetra_moninfo* info) { return strstr(info->filemon.path, "deny") ? 1 : 0; };
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    uvetra_policy_spec s = spec(MT_filemon, FILE_open, UVETRA_VERDICT_OWNER_LATER, "/data/*");
    s.user_data = 7;
    uint64_t handle;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &handle, 1), 1);
    EXPECT_TRUE(EsEventFeed::shared().subscriptions().count(ES_EVENT_TYPE_AUTH_OPEN));

    // Open messages are answered with the flags that are granted. Allowing returns the full
    // requested set, 0x603, and refusing returns 0.
    std::optional<EsResponse> allowed = ask(openMessage(kActor, "/data/ok", 0x603, ES_ACTION_TYPE_AUTH));
    ASSERT_TRUE(allowed.has_value());
    EXPECT_TRUE(allowed->isFlags);
    EXPECT_EQ(allowed->flags, 0x603u);
    // A cached answer could settle later opens without the owner being asked.
    EXPECT_FALSE(allowed->cache);
    // The callback runs before the answer is given, so caller is already set once ask() has
    // returned.
    EXPECT_NE(caller, std::this_thread::get_id());
    std::optional<EsResponse> refused = ask(openMessage(kActor, "/data/deny", 0x603, ES_ACTION_TYPE_AUTH));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->flags, 0u);
    std::vector<Seen> got = owner.records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].info.header.notify_only, 0);
    EXPECT_EQ(got[1].info.header.policy_data, 7u);
    EXPECT_EQ(got[1].info.filemon.u.flags, 0x603u);

    // A message that cannot be held is answered at once with the requested flags; nobody is asked.
    EsEventFeed::shared().setCopyFails(true);
    // The owner would refuse this path if it were asked. Getting 0x1 back therefore shows that the
    // message was allowed without it, and the record count below stays at 2.
    es_message_t m = openMessage(kActor, "/data/deny", 0x1, ES_ACTION_TYPE_AUTH);
    ASSERT_EQ(EsEventFeed::shared().push(m), 1);
    // This reads the answer without waiting, since it must already be there when push() returns.
    std::optional<EsResponse> atOnce = EsEventFeed::shared().response(m.seq_num);
    ASSERT_TRUE(atOnce.has_value());
    EXPECT_EQ(atOnce->flags, 0x1u);
    // The feed is shared, so the failure is switched off again before other tests use it.
    EsEventFeed::shared().setCopyFails(false);
    EXPECT_EQ(owner.count(), 2u);
    uvetra_poldom_destroy(domain);
    drainQueue();
}

TEST_F(PolicyTest, FirstPassDenyLeavesTheSecondOwnerOnlyInformed) {
    Recorder denier, asker;
    asker.setMasks(0, 0, 1u << PROC_signal, 0);
    asker.answer = [](const uvetra_moninfo*) { return 0; };
    uvetra_poldom* askDomain = uvetra_poldom_creat(asker.handle); // searched first
    uvetra_poldom* denyDomain = uvetra_poldom_creat(denier.handle);
    // The asking policy is found first, yet the deny policy of the other domain settles the
    // verdict. The asker's answer of 0 would have allowed the removal, so the denial shows that it
    // was not consulted for a decision.
    uvetra_policy_spec ask = spec(MT_filemon, FILE_remove, 5, "/tmp/*");
    uvetra_policy_spec deny = spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/*");
    uint64_t h1, h2;
    ASSERT_EQ(uvetra_alloc_policy(askDomain, &ask, &h1, 1), 1);
    ASSERT_EQ(uvetra_alloc_policy(denyDomain, &deny, &h2, 1), 1);
    EXPECT_TRUE(denied(unlinkMessage(kActor, "/tmp/x", ES_ACTION_TYPE_AUTH)));
    fence(asker);
    std::vector<Seen> got = ownerRecords(asker);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].info.header.notify_only, 1);
    EXPECT_EQ(got[0].info.header.denied, 1);
    // The asker sees the handle of its own policy, not that of the one that denied.
    EXPECT_EQ(got[0].info.header.policy_handle, h1);
    uvetra_poldom_destroy(askDomain);
    uvetra_poldom_destroy(denyDomain);
    drainQueue();
}

TEST_F(PolicyTest, ResourceCountMustEqualSubjectCount) {
    Recorder owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    uvetra_policy_spec one = spec(MT_filemon, FILE_mklink, UVETRA_VERDICT_DENY, "/tmp/*");
    uint64_t h;
    ASSERT_EQ(uvetra_alloc_policy(domain, &one, &h, 1), 1);
    es_message_t link = message(ES_EVENT_TYPE_AUTH_LINK, kActor, ES_ACTION_TYPE_AUTH);
    link.event.link.source = file("/tmp/a", kReg);
    link.event.link.target_dir = file("/tmp", kDir);
    link.event.link.target_filename = "b";
    EXPECT_FALSE(denied(link));
    uvetra_policy_spec two = spec(MT_filemon, FILE_mklink, UVETRA_VERDICT_DENY, "/tmp/*", "/tmp/b");
    // The first handle is overwritten here, so both policies are left for the domain to release.
    // The final count of 0 checks that it does.
    ASSERT_EQ(uvetra_alloc_policy(domain, &two, &h, 1), 1);
    // Answers are looked up by sequence number, so the number of the first push must not be
    // carried into the second.
    link.seq_num = 0;
    EXPECT_TRUE(denied(link));
    uvetra_poldom_destroy(domain);
    EXPECT_EQ(evt_policy_count(MT_filemon, FILE_mklink), 0);
    drainQueue();
}

TEST_F(PolicyTest, SpecsThatMakeNoPolicyAreNotCounted) {
    Recorder owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    uvetra_policy_spec specs[4] = {
        spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/*", nullptr,
             UVETRA_POLICY_ACTION),                                  // action + resource
        spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, nullptr), // resource, none
        spec(MT_procmon, PROC_signal, UVETRA_VERDICT_DENY, nullptr, nullptr, UVETRA_POLICY_ACTION), // ok
        spec(MT_filemon, 40, UVETRA_VERDICT_DENY, "/tmp/*"), // no such type
    };
    const char bytes[] = "blob";
    specs[2].blob.bytes = bytes;
    // The length leaves out the terminating NUL of the array.
    specs[2].blob.len = 4;
    // Slots that receive no handle have to stay zero, because the free call below is given all
    // four.
    uint64_t handles[4] = {};
    EXPECT_EQ(uvetra_alloc_policy(domain, specs, handles, 4), 1);
    // Handles are packed from the front: the one policy made comes from specs[2], but its handle
    // lands in slot 0.
    EXPECT_NE(handles[0], 0u);
    EXPECT_EQ(uvetra_free_policy(domain, handles, 4), 1); // zero handles are skipped
    EXPECT_EQ(evt_policy_count(MT_procmon, PROC_signal), 0);
    uvetra_poldom_destroy(domain);
    drainQueue();
}

TEST_F(PolicyTest, RecordForAnOwnerKeepsItsClientAlive) {
    WorkerHold hold;
    Recorder blocker;
    // The blocker occupies the worker as soon as the signal reaches it. Waiting for that before
    // the unlink is pushed ensures that the owner's record stays in the queue while its client is
    // destroyed.
    hold.in(blocker);
    blocker.setMasks(0, 0, 1u << PROC_signal, 0);
    auto owner = std::make_unique<Recorder>();
    uvetra_poldom* domain = uvetra_poldom_creat(owner->handle);
    uvetra_policy_spec s = spec(MT_filemon, FILE_remove, UVETRA_VERDICT_DENY, "/tmp/*");
    uint64_t h;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &h, 1), 1);

    es_message_t sig = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, kActor);
    sig.event.signal.sig = 1;
    EsEventFeed::shared().push(sig);
    hold.waitHeld();
    EXPECT_TRUE(denied(unlinkMessage(kActor, "/tmp/x", ES_ACTION_TYPE_AUTH))); // record queued for the owner
    // The host lets go of the domain and the client while the record waits.
    uvetra_poldom_destroy(domain);
    EXPECT_EQ(uvetra_amclnt_destroy(owner->handle), 0);
    // The client handle was destroyed by hand above, and the flag tells the Recorder so. The
    // Recorder itself must live on, because the waiting record is still delivered into it.
    owner->released = true;
    hold.release();
    ASSERT_TRUE(owner->waitFor(1));
    EXPECT_EQ(owner->records()[0].info.header.denied, 1);
    fence(blocker);
}

TEST_F(PolicyTest, PoliciesAreCompleteBeforeQueriesSeeThem) {
    Recorder owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    std::atomic<bool> stop{false};
    // Queries run without pause while policies are added. A policy that became visible before its
    // handle or user_data was set would produce a record that fails the comparison at the end.
    std::thread asker([&] {
        while (!stop.load())
            EsEventFeed::shared().push(unlinkMessage(kActor, "/tmp/ud", ES_ACTION_TYPE_AUTH));
    });
    std::vector<uint64_t> handles;
    for (int i = 0; i < 50; ++i) {
        uvetra_policy_spec s = spec(MT_filemon, FILE_remove, UVETRA_VERDICT_NOTIFY, "/tmp/ud");
        s.user_data = 1000 + static_cast<uint64_t>(i);
        // Policies bound to the actor's program alternate with unbound ones, so both ways of
        // adding a policy are exercised. Either kind matches kActor.
        s.proc_path = i % 2 ? "/usr/bin/actor" : nullptr;
        uint64_t h;
        ASSERT_EQ(uvetra_alloc_policy(domain, &s, &h, 1), 1);
        handles.push_back(h);
    }
    stop.store(true);
    asker.join();
    // One more query after all fifty policies exist makes sure that the full set is searched, even
    // if the thread got few turns.
    EsEventFeed::shared().push(unlinkMessage(kActor, "/tmp/ud", ES_ACTION_TYPE_AUTH));
    ASSERT_TRUE(owner.waitFor(50));
    for (const Seen& s : owner.records()) {
        auto it = std::find(handles.begin(), handles.end(), s.info.header.policy_handle);
        ASSERT_NE(it, handles.end());
        // The position of the handle gives back the loop index: a record with handles[7] must
        // carry 1007.
        EXPECT_EQ(s.info.header.policy_data, 1000u + static_cast<uint64_t>(it - handles.begin()));
        EXPECT_EQ(s.info.header.notify_only, 1);
        EXPECT_EQ(s.info.header.denied, 0);
    }
    uvetra_poldom_destroy(domain);
    EXPECT_EQ(evt_policy_count(MT_filemon, FILE_remove), 0);
    drainQueue();
}

} // namespace
