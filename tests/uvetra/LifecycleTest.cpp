// Start and stop of the library, each in a process of its own, and the shared library's interface.

#include "Core.h"
#include "UvetraTestSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

using namespace uvetra_test;

namespace {

constexpr pid_t kActor = 3400001;

int initRefusedThenRetried() {
    EsEventFeed::shared().setNewClientResult(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    if (uvetra_init() != -14)
        return 1;
    EsEventFeed::shared().setNewClientResult(ES_NEW_CLIENT_RESULT_SUCCESS);
    if (uvetra_init() != 0)
        return 2;
    return uvetra_init() == 35 ? 0 : 3;
}

TEST(LifecycleDeathTest, InitFailsWhenNoEndpointSecurityClientAndCanBeRetried) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(initRefusedThenRetried()), ::testing::ExitedWithCode(0), "");
}

// Finalises while records for owners, a held message and several domains are still alive.
int finalizeWithLiveDomains() {
    if (uvetra_init() != 0)
        return 1;
    EsEventFeed& feed = EsEventFeed::shared();
    feed.push(execMessage(kActor, 1, "/usr/bin/actor", {"actor"}));
    WorkerHold hold;
    auto blocker = std::make_unique<Recorder>();
    hold.in(*blocker);
    blocker->setMasks(0, 0, 1u << PROC_signal, 0);
    auto owner = std::make_unique<Recorder>();
    auto later = std::make_unique<Recorder>();
    uvetra_poldom* d1 = uvetra_poldom_creat(owner->handle);
    uvetra_poldom* d2 = uvetra_poldom_creat(later->handle);
    uvetra_poldom* d3 = uvetra_poldom_creat(owner->handle);
    if (!d1 || !d2 || !d3)
        return 2;
    const char bytes[] = "kept with the policy";
    uvetra_policy_spec specs[2] = {};
    specs[0].resa.text = "/tmp/*";
    specs[0].event_id = UVETRA_EVENT_ID(MT_filemon, FILE_remove);
    specs[0].verdict_mode = UVETRA_VERDICT_NOTIFY;
    specs[0].blob.bytes = bytes;
    specs[0].blob.len = sizeof bytes;
    specs[1] = specs[0];
    specs[1].event_id = UVETRA_EVENT_ID(MT_filemon, FILE_open);
    specs[1].verdict_mode = UVETRA_VERDICT_OWNER_LATER;
    uint64_t handles[2];
    if (uvetra_alloc_policy(d1, specs, handles, 1) != 1 ||
        uvetra_alloc_policy(d2, &specs[1], handles, 1) != 1 ||
        uvetra_alloc_policy(d3, specs, handles, 2) != 2)
        return 3;

    es_message_t sig = message(ES_EVENT_TYPE_NOTIFY_SIGNAL, kActor);
    sig.event.signal.sig = 1;
    feed.push(sig);
    hold.waitHeld();
    feed.push(unlinkMessage(kActor, "/tmp/x", ES_ACTION_TYPE_AUTH)); // records for the owners
    es_message_t open = openMessage(kActor, "/tmp/y", 1, ES_ACTION_TYPE_AUTH);
    feed.push(open); // held for the worker
    if (uvetra_queued_count() < 3)
        return 4;
    // The host drops its own references; the queued records and the domains still hold clients.
    uvetra_amclnt_destroy(owner->handle);
    owner->released = true;
    std::thread stopper([] { uvetra_finalize(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hold.release();
    stopper.join();
    blocker->released = true; // freed by finalize
    later->released = true;
    // A held message is answered (allowed) at finalize, never left waiting.
    if (!feed.response(open.seq_num) || feed.response(open.seq_num)->flags != 1)
        return 5;
    if (feed.clientCount() != 0)
        return 6;
    if (uvetra_init() != 35)
        return 7;
    uvetra_amclnt* fresh = nullptr;
    if (uvetra_amclnt_creat(
            &fresh, [](const uvetra_moninfo*, void*, unsigned) { return 0; }, nullptr) != 0)
        return 8;
    if (uvetra_poldom_creat(fresh) != nullptr)
        return 9; // no new domains once finalised
    uvetra_amclnt_destroy(fresh);
    uvetra_finalize(); // a second finalize does nothing
    return 0;
}

TEST(LifecycleDeathTest, FinalizeReleasesDomainsBeforeClients) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(finalizeWithLiveDomains()), ::testing::ExitedWithCode(0), "");
}

// An owner decides a connection on a filter thread while the host finalises: finalize waits for
// the callback before it frees the owner.
struct HeldOwner {
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::shared_future<void> go;

    static int callback(const uvetra_moninfo*, void* context, unsigned) {
        auto* self = static_cast<HeldOwner*>(context);
        self->entered.store(true);
        self->go.wait();
        self->left.store(true);
        return 0;
    }
};

void resumeNothing(void*, int64_t, int32_t, void*) {}

// Starts the library and the filter with an owner (`callback` with `state`) that decides every TCP
// connect at once, and the connect of a known actor to ask it with. Answers 0, or where it failed.
int startWithOwnerDecidingConnects(int (*callback)(const uvetra_moninfo*, void*, unsigned), void* state,
                                   nwflt_flowinfo& flow) {
    if (uvetra_init() != 0)
        return 1;
    EsEventFeed::shared().push(execMessage(kActor, 1, "/usr/bin/actor", {"actor"}));
    nwflt_resume_fn resume = &resumeNothing;
    if (nwflt_init(&resume, nullptr) != 0)
        return 2;
    uvetra_amclnt* owner = nullptr;
    if (uvetra_amclnt_creat(&owner, callback, state) != 0)
        return 3;
    uvetra_poldom* domain = uvetra_poldom_creat(owner);
    uvetra_policy_spec spec{};
    spec.resa.res_class = UVETRA_RESOURCE_NETWORK;
    spec.resa.text = "TCP:*";
    spec.event_id = UVETRA_EVENT_ID(MT_netmon, NET_connect);
    spec.verdict_mode = 5; // the owner decides at once
    uint64_t handle = 0;
    if (!domain || uvetra_alloc_policy(domain, &spec, &handle, 1) != 1)
        return 4;
    flow = nwflt_flowinfo{};
    flow.pid = kActor;
    flow.outbound = 1;
    flow.raddr.u.ipv4[0] = 192;
    flow.rport = 443;
    flow.protocol = 6;
    return 0;
}

int finalizeDuringOwnerCall() {
    std::promise<void> go;
    HeldOwner state;
    state.go = go.get_future().share();
    nwflt_flowinfo flow;
    if (int failed = startWithOwnerDecidingConnects(&HeldOwner::callback, &state, flow))
        return failed;
    std::thread filter([&] { nwflt_on_connect(&flow); });
    while (!state.entered.load())
        std::this_thread::yield();
    std::atomic<bool> finalized{false};
    bool leftFirst = false;
    std::thread stopper([&] {
        uvetra_finalize();
        leftFirst = state.left.load();
        finalized.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool returnedEarly = finalized.load();
    go.set_value();
    filter.join();
    stopper.join();
    if (returnedEarly)
        return 5;
    return leftFirst ? 0 : 6;
}

TEST(LifecycleDeathTest, FinalizeWaitsForOwnerCallsOnFilterThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(finalizeDuringOwnerCall()), ::testing::ExitedWithCode(0), "");
}

// An owner's callback on a filter thread calls into the library's start and stop while its query
// still holds the owner's domain.
enum class InCall { Finalize, InitWhileFinalizing };

struct CallingOwner {
    InCall what;
    int failure = 0;
    std::thread stopper;

    static int callback(const uvetra_moninfo*, void* context, unsigned) {
        auto* self = static_cast<CallingOwner*>(context);
        EsEventFeed& feed = EsEventFeed::shared();
        if (self->what == InCall::Finalize) {
            uvetra_finalize(); // cannot wait for this call: ignored
            if (feed.clientCount() == 0)
                self->failure = 10;
        } else {
            self->stopper = std::thread([] { uvetra_finalize(); });
            // The stopper is past the EndpointSecurity client and on to the domains.
            while (feed.clientCount() != 0)
                std::this_thread::yield();
            if (uvetra_init() != 35)
                self->failure = 11;
        }
        return 0;
    }
};

int callIntoLifecycleFromOwner(InCall what) {
    alarm(10); // a hang ends the child by SIGALRM
    CallingOwner state{what};
    nwflt_flowinfo flow;
    if (int failed = startWithOwnerDecidingConnects(&CallingOwner::callback, &state, flow))
        return failed;
    std::thread([&] { nwflt_on_connect(&flow); }).join();
    if (state.failure)
        return state.failure;
    if (state.stopper.joinable())
        state.stopper.join();
    else
        uvetra_finalize(); // the ignored finalize left a library that still stops
    return EsEventFeed::shared().clientCount() == 0 ? 0 : 5;
}

TEST(LifecycleDeathTest, FinalizeFromAnOwnerCallDoesNotHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (InCall what : {InCall::Finalize, InCall::InitWhileFinalizing}) {
        SCOPED_TRACE(what == InCall::Finalize ? "finalize in the call" : "init in the call while finalizing");
        EXPECT_EXIT(std::exit(callIntoLifecycleFromOwner(what)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(SharedLibrary, ExportsExactlyTheInterface) {
    const char* path = std::getenv("UVETRA_SO");
    if (!path)
        GTEST_SKIP() << "UVETRA_SO not set";
    const std::set<std::string> exported = {
        "uvetra_init", "uvetra_finalize", "uvetra_free", "uvetra_amclnt_creat", "uvetra_amclnt_destroy",
        "uvetra_amclnt_set_broadcast_masks", "uvetra_poldom_creat", "uvetra_poldom_destroy",
        "uvetra_alloc_policy", "uvetra_free_policy", "nwflt_init", "nwflt_finalize", "nwflt_on_connect",
        "nwflt_on_send", "nwflt_on_recv", "nwflt_on_flow_complete",
        // The count of events lost, for the host to show.
        "uvetra_lost_count",
        // The wait for the records of what came before, for a host that ends a recording.
        "uvetra_flush"};
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : exported)
        EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    // Kept loaded: its never-destroyed state stays reachable.

    std::string command = std::string("nm -D --defined-only '") + path + "'";
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[1024];
    std::set<std::string> functions;
    while (fgets(line, sizeof line, nm)) {
        char type = 0;
        char name[900] = {};
        if (sscanf(line, "%*s %c %899s", &type, name) == 2 && (type == 'T' || type == 'W'))
            functions.insert(name);
    }
    pclose(nm);
    if (functions.empty())
        GTEST_SKIP() << "nm not available";
    EXPECT_EQ(functions, exported);
}

} // namespace
