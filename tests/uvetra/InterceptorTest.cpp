// EndpointSecurity messages turned into records and verdicts.

#include "UvetraTestSupport.h"

#include <functional>

using namespace uvetra_test;

namespace {

constexpr pid_t kPid = 3500001;
constexpr uint64_t kAll = ~uint64_t(0);

class InterceptorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureInit();
        EsEventFeed::shared().reset();
    }
};

struct NotifyCase {
    const char* name;
    std::function<es_message_t()> make;
    int mon_type; // -1: no record
    unsigned act;
    std::function<void(const uvetra_moninfo&)> check;
};

TEST_F(InterceptorTest, NotifyMessagesBecomeRecords) {
    Recorder all;
    all.setMasks(kAll, kAll, kAll & ~(uint64_t(1) << PROC_signal), kAll); // signals are the queue's fence
    auto file_msg = [](es_event_type_t type) { return message(type, kPid); };
    const std::vector<NotifyCase> cases = {
        {"mmap",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_MMAP);
             m.event.mmap = {3, 7, 0x1001, 4096, file("/usr/lib/libz.so", kReg)};
             return m;
         },
         MT_execmon, EXEC_mmap,
         [](const uvetra_moninfo& r) {
             EXPECT_EQ(r.execmon.mmap.prot, 3u);
             EXPECT_EQ(r.execmon.mmap.max_prot, 7u);
             EXPECT_EQ(r.execmon.mmap.flags, 0x1001u);
             EXPECT_EQ(r.execmon.mmap.file_pos, 4096u);
             EXPECT_STREQ(r.execmon.mmap.path, "/usr/lib/libz.so");
         }},
        {"close modified",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_CLOSE);
             m.event.close = {true, file("/tmp/w", kReg)};
             return m;
         },
         MT_filemon, FILE_modified, [](const uvetra_moninfo& r) { EXPECT_STREQ(r.filemon.path, "/tmp/w"); }},
        {"close unchanged",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_CLOSE);
             m.event.close = {false, file("/tmp/w", kReg)};
             return m;
         },
         -1, 0, nullptr},
        {"mkdir", [&] { return createMessage(kPid, "/tmp", "d", kDir); }, MT_filemon, FILE_mkdir,
         [](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.directory, 1);
             EXPECT_STREQ(r.filemon.path, "/tmp/d");
             EXPECT_EQ(r.filemon.u.mode, kDir);
         }},
        {"create existing",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_CREATE);
             m.event.create.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
             m.event.create.existing_file = file("/tmp/old", kReg);
             return m;
         },
         MT_filemon, FILE_touch, [](const uvetra_moninfo& r) { EXPECT_STREQ(r.filemon.path, "/tmp/old"); }},
        {"unlink symlink", [&] { return unlinkMessage(kPid, "/tmp/l", ES_ACTION_TYPE_NOTIFY, kLink); }, -1, 0,
         nullptr},
        {"rmdir", [&] { return unlinkMessage(kPid, "/tmp/d", ES_ACTION_TYPE_NOTIFY, kDir); }, MT_filemon,
         FILE_rmdir, [](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 1); }},
        {"rename to new path",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_RENAME);
             m.event.rename.source = file("/tmp/a", kReg);
             m.event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
             m.event.rename.new_path.dir = file("/var/tmp", kDir);
             m.event.rename.new_path.filename = "b";
             return m;
         },
         MT_filemon, FILE_rename,
         [](const uvetra_moninfo& r) {
             EXPECT_STREQ(r.filemon.path, "/tmp/a");
             EXPECT_STREQ(r.filemon.u.dest_fn, "/var/tmp/b");
         }},
        {"truncate",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_TRUNCATE);
             m.event.truncate.target = file("/tmp/t", kReg);
             return m;
         },
         MT_filemon, FILE_truncate, [](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.directory, 0); }},
        {"link",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_LINK);
             m.event.link.source = file("/tmp/src", kReg);
             m.event.link.target_dir = file("/tmp/dir", kDir);
             m.event.link.target_filename = "ln";
             return m;
         },
         MT_filemon, FILE_mklink,
         [](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.directory, 1);
             EXPECT_STREQ(r.filemon.path, "/tmp/src");
             EXPECT_STREQ(r.filemon.u.link_fn, "/tmp/dir/ln");
         }},
        {"chmod",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_SETMODE);
             m.event.setmode = {0600, file("/tmp/m", kReg)};
             return m;
         },
         MT_filemon, FILE_chmod, [](const uvetra_moninfo& r) { EXPECT_EQ(r.filemon.u.mode, 0600u); }},
        {"chown",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_SETOWNER);
             m.event.setowner = {501, 20, file("/tmp/o", kDir)};
             return m;
         },
         MT_filemon, FILE_chown,
         [](const uvetra_moninfo& r) {
             EXPECT_EQ(r.filemon.u.owner.uid, 501u);
             EXPECT_EQ(r.filemon.u.owner.gid, 20u);
             EXPECT_EQ(r.filemon.directory, 1);
         }},
        {"setextattr",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_SETEXTATTR);
             m.event.setextattr = {file("/tmp/x", kReg), "user.tag"};
             return m;
         },
         MT_filemon, FILE_setatr,
         [](const uvetra_moninfo& r) { EXPECT_STREQ(r.filemon.u.attr_name, "user.tag"); }},
        {"setflags",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_SETFLAGS);
             m.event.setflags = {2, file("/tmp/f", kReg)};
             return m;
         },
         MT_filemon, FILE_setsec, [](const uvetra_moninfo& r) { EXPECT_STREQ(r.filemon.path, "/tmp/f"); }},
        {"setattrlist on a socket",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_SETATTRLIST);
             m.event.setattrlist.target = file("/tmp/s", 0140777);
             return m;
         },
         -1, 0, nullptr},
        {"kextunload",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD);
             m.event.kextunload.identifier = "com.example.driver";
             return m;
         },
         MT_procmon, SYS_kextunload,
         [](const uvetra_moninfo& r) { EXPECT_STREQ(r.procmon.kext.kext_id, "com.example.driver"); }},
        {"iokit",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN);
             m.event.iokit_open.user_client_class = "IOHIDLibUserClient";
             return m;
         },
         MT_procmon, SYS_iokit,
         [](const uvetra_moninfo& r) { EXPECT_STREQ(r.procmon.iokit.usrclnt_name, "IOHIDLibUserClient"); }},
        {"uipc bind",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_UIPC_BIND);
             m.event.uipc_bind = {file("/var/run", kDir), "sock", 0140755};
             return m;
         },
         MT_procmon, SYS_uipc_bind,
         [](const uvetra_moninfo& r) {
             EXPECT_STREQ(r.procmon.uipc_bind.name, "/var/run/sock");
             EXPECT_EQ(r.procmon.uipc_bind.mode, 0140755u);
         }},
        {"uipc connect",
         [&] {
             es_message_t m = file_msg(ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT);
             m.event.uipc_connect = {file("/var/run/sock", 0140755), 1, 1, 0};
             return m;
         },
         MT_procmon, SYS_uipc_connect,
         [](const uvetra_moninfo& r) {
             EXPECT_STREQ(r.procmon.uipc_connect.name, "/var/run/sock");
             EXPECT_EQ(r.procmon.uipc_connect.domain, 1);
             EXPECT_EQ(r.procmon.uipc_connect.type, 1);
         }},
    };
    for (const NotifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        all.clear();
        ASSERT_EQ(EsEventFeed::shared().push(c.make()), 1);
        drainQueue();
        std::vector<Seen> got = all.records();
        if (c.mon_type < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].info.header.mon_type, c.mon_type);
        EXPECT_EQ(got[0].act, c.act);
        EXPECT_EQ(got[0].info.header.pid, kPid);
        c.check(got[0].info);
    }
}

TEST_F(InterceptorTest, OneMessageForTwoTypesFollowsTheClientsWishes) {
    Recorder touches;
    touches.setMasks(0, 1u << FILE_touch, 0, 0);
    EXPECT_EQ(EsEventFeed::shared().push(createMessage(kPid, "/tmp", "dir", kDir)), 1);
    EXPECT_EQ(EsEventFeed::shared().push(createMessage(kPid, "/tmp", "file", kReg)), 1);
    drainQueue();
    std::vector<Seen> got = touches.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].info.filemon.path, "/tmp/file");
    EXPECT_EQ(got[0].info.filemon.u.mode, kReg);
}

TEST_F(InterceptorTest, AuthExecAndRenameAskTwoQuestions) {
    EsEventFeed& feed = EsEventFeed::shared();
    feed.push(execMessage(kPid, 1, "/usr/bin/shell", {"shell"}));
    Recorder owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    uvetra_policy_spec specs[2] = {};
    specs[0].resa.text = "/usr/bin/blocked";
    specs[0].event_id = UVETRA_EVENT_ID(MT_procmon, PROC_exec);
    specs[0].verdict_mode = UVETRA_VERDICT_DENY;
    specs[1].resa.text = "/tmp/keep/*";
    specs[1].event_id = UVETRA_EVENT_ID(MT_filemon, FILE_remove);
    specs[1].verdict_mode = UVETRA_VERDICT_DENY;
    uint64_t handles[2];
    ASSERT_EQ(uvetra_alloc_policy(domain, specs, handles, 2), 2);

    // The exec's process query carries the path and the command line; a one-resource policy with
    // exactly that resource does not match two subjects.
    es_message_t exec = execMessage(kPid + 1, kPid, "/usr/bin/blocked", {"blocked"}, ES_ACTION_TYPE_AUTH);
    ASSERT_EQ(feed.push(exec), 1);
    ASSERT_TRUE(feed.response(exec.seq_num).has_value());
    EXPECT_EQ(feed.response(exec.seq_num)->result, ES_AUTH_RESULT_ALLOW);
    uvetra_policy_spec two = specs[0];
    two.resb.text = "*";
    uint64_t h;
    ASSERT_EQ(uvetra_alloc_policy(domain, &two, &h, 1), 1);
    exec.seq_num = 0;
    ASSERT_EQ(feed.push(exec), 1);
    std::optional<EsResponse> r = feed.response(exec.seq_num);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result, ES_AUTH_RESULT_DENY);

    // Rename (subscribed through a rename policy): the source side asks FILE_remove for the source.
    uvetra_policy_spec renames = specs[1];
    renames.resa.text = "/nowhere/*";
    renames.event_id = UVETRA_EVENT_ID(MT_filemon, FILE_rename);
    ASSERT_EQ(uvetra_alloc_policy(domain, &renames, &h, 1), 1);
    es_message_t rename = message(ES_EVENT_TYPE_AUTH_RENAME, kPid, ES_ACTION_TYPE_AUTH);
    rename.event.rename.source = file("/tmp/keep/a", kReg);
    rename.event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    rename.event.rename.new_path.dir = file("/tmp", kDir);
    rename.event.rename.new_path.filename = "b";
    ASSERT_EQ(feed.push(rename), 1);
    ASSERT_TRUE(feed.response(rename.seq_num).has_value());
    EXPECT_EQ(feed.response(rename.seq_num)->result, ES_AUTH_RESULT_DENY);
    rename.seq_num = 0;
    rename.event.rename.source = file("/tmp/other", kReg);
    ASSERT_EQ(feed.push(rename), 1);
    EXPECT_EQ(feed.response(rename.seq_num)->result, ES_AUTH_RESULT_ALLOW);
    uvetra_poldom_destroy(domain);
    drainQueue();
}

TEST_F(InterceptorTest, SignalZeroAndContinueAreAllowedWithoutAQuery) {
    Recorder owner;
    owner.answer = [](const uvetra_moninfo*) { return 1; };
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle);
    uvetra_policy_spec s{};
    s.resa.text = "*";
    s.event_id = UVETRA_EVENT_ID(MT_procmon, PROC_signal);
    s.verdict_mode = 5;
    uint64_t h;
    ASSERT_EQ(uvetra_alloc_policy(domain, &s, &h, 1), 1);
    EsEventFeed::shared().push(execMessage(kPid, 1, "/usr/bin/sender", {}));
    for (int sig : {0, 19, 15}) {
        es_message_t m = message(ES_EVENT_TYPE_AUTH_SIGNAL, kPid, ES_ACTION_TYPE_AUTH);
        m.event.signal.sig = sig;
        m.event.signal.target.executable = file("/usr/bin/target", kReg);
        m.event.signal.target.audit_token = audit_token_for_pid(kPid + 5);
        ASSERT_EQ(EsEventFeed::shared().push(m), 1);
        EXPECT_EQ(EsEventFeed::shared().response(m.seq_num)->result,
                  sig == 15 ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW)
            << sig;
    }
    ASSERT_EQ(owner.count(), 1u);
    EXPECT_EQ(owner.records()[0].info.procmon.signal.target_pid, kPid + 5);
    uvetra_poldom_destroy(domain);
    drainQueue();
}

} // namespace
