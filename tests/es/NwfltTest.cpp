// The network-filter hooks: verdicts by what is watched, the records they queue, the address texts
// that policies are matched against, and policies of the network class.

#include "Nwflt.h"
#include "EsEventFeed.h"
#include "LibrarySupport.h"
#include "uvetra.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace estest;

namespace {

// Every flow built by flow() carries this pid. The record checks expect it back in header.pid, and
// the policy test first announces a process with the same pid.
constexpr int32_t kFlowPid = 3400001;

// IPv4 is tried first; inet_pton returns 0 for a text such as "2001:db8::1", which then goes down
// the IPv6 branch with type 1. A text that is neither fails the test through EXPECT, since ASSERT
// cannot be used in a function that returns a value.
ip_addr address(const char* text) {
    ip_addr a{};
    if (inet_pton(AF_INET, text, a.u.ipv4) == 1) {
        a.type = 0;
    } else {
        a.type = 1;
        EXPECT_EQ(inet_pton(AF_INET6, text, a.u.ipv6.addr), 1) << text;
    }
    return a;
}

nwflt_flowinfo flow(const char* remote, uint16_t rport, bool outbound, int32_t protocol = 6) {
    nwflt_flowinfo f{};
    f.pid = kFlowPid;
    f.outbound = outbound ? 1 : 0;
    f.raddr = address(remote);
    f.rport = rport;
    f.laddr = address(remote[0] && std::string(remote).find(':') != std::string::npos ? "2001:db8::99"
                                                                                      : "10.1.2.3");
    f.lport = 50000;
    f.protocol = protocol;
    return f;
}

// Needed only because nwflt_init refuses a null resume function; no test here depends on it being
// called.
void resumeStub(void*, int64_t, int32_t, void*) {}

class NwfltHooks : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(startLibrary(), 0);
        nwflt_resume_fn resume = &resumeStub;
        // A second nwflt_init without a finalize between returns -35, so hooks left on by an
        // earlier test are switched off first.
        nwflt_finalize();
        ASSERT_EQ(nwflt_init(&resume, this), 0);
    }
    // Also runs after a test that has already finalized, so a repeated nwflt_finalize has to be
    // harmless.
    void TearDown() override { nwflt_finalize(); }
};

} // namespace

TEST(NwfltText, AddressTextsAsPoliciesSeeThem) {
    // Each row gives the protocol, address and port, then the exact text expected. Only the
    // longest run of zero groups is shortened: 2001:db8:0:1:0:0:0:1 keeps its single zero and
    // loses the run of three, giving 2001:db8:0:1::1.
    struct Case {
        bool tcp;
        const char* addr;
        uint16_t port;
        const char* text;
    } cases[] = {
        {true, "192.0.2.10", 443, "TCP:192.0.2.10:443"},
        {false, "2001:db8::1", 53, "UDP:[2001:db8::1]:53"},
        {true, "::ffff:10.0.0.1", 80, "TCP:[::ffff:10.0.0.1]:80"},
        {true, "::1.2.3.4", 80, "TCP:[::1.2.3.4]:80"},
        {true, "2001:db8:0:1:0:0:0:1", 8080, "TCP:[2001:db8:0:1::1]:8080"},
        {true, "1:0:0:1:0:0:1:1", 1, "TCP:[1::1:0:0:1:1]:1"}, // the first of equally long runs
        {true, "fe80:0:0:1:0:0:0:1", 1, "TCP:[fe80:0:0:1::1]:1"},
        {true, "2001:db8:1:2:3:4:0:5", 1, "TCP:[2001:db8:1:2:3:4:0:5]:1"}, // one zero group stays
        {true, "::1", 22, "TCP:[::1]:22"},
        {true, "1::", 22, "TCP:[1::]:22"},
        {true, "::", 0, "TCP:[::]:0"},
        {true, "0.0.0.0", 0, "TCP:0.0.0.0:0"},
        // The longest text fills the 52-byte buffer exactly.
        {false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
         "UDP:[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    };
    for (const Case& c : cases) {
        char text[NWFLT_ADDRESS_TEXT_SIZE];
        // Filling the buffer with a non-zero byte makes a missing terminator show up as extra
        // characters, which a zeroed buffer would hide.
        std::memset(text, 'Z', sizeof text);
        size_t len = nwflt_address_text(c.tcp, address(c.addr), c.port, text);
        EXPECT_STREQ(text, c.text) << c.addr;
        EXPECT_EQ(len, std::strlen(c.text));
    }
    // The sum is 5 for "UDP:[", 39 for eight groups of four digits with seven colons, 2 for "]:",
    // 5 for the port and 1 for the NUL: 52.
    EXPECT_EQ(std::strlen("UDP:[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535") + 1,
              size_t(NWFLT_ADDRESS_TEXT_SIZE));
}

TEST(NwfltSwitch, InitFinalizeAndArguments) {
    nwflt_finalize();
    nwflt_resume_fn none = nullptr;
    nwflt_resume_fn resume = &resumeStub;
    // Both a null pointer and a pointer to a null function are refused with -22. Neither refusal
    // counts as a start, as the valid call after them still returns 0.
    EXPECT_EQ(nwflt_init(nullptr, nullptr), -22);
    EXPECT_EQ(nwflt_init(&none, nullptr), -22);
    EXPECT_EQ(nwflt_init(&resume, nullptr), 0);
    EXPECT_EQ(nwflt_init(&resume, nullptr), -35);
    nwflt_finalize();
    EXPECT_EQ(nwflt_init(&resume, nullptr), 0);
    nwflt_finalize();
}

TEST_F(NwfltHooks, VerdictsFollowWhatIsWatched) {
    RecordSink sink;
    nwflt_flowinfo tcpOut = flow("192.0.2.10", 443, true);
    nwflt_flowinfo icmp = flow("192.0.2.10", 0, true, 1);
    const char data[] = "GET / HTTP/1.1";
    // Watching connect alone yields 0, while watching send or receive makes connect yield 2, even
    // for ICMP. With everything watched, ICMP connect is back to 0.
    struct Case {
        const char* what;
        uint64_t netMask;
        int32_t connect, icmpConnect, send, recv;
    } cases[] = {
        {"nothing watched", 0, 0, 0, 0, 0},
        {"connect watched", 1u << NET_connect, 0, 0, 0, 0},
        {"send watched", 1u << NET_send, 2, 2, 2, 0},
        {"receive watched", 1u << NET_recv, 2, 2, 0, 2},
        {"everything watched", ~uint64_t(0), 2, 0, 2, 2},
    };
    for (const Case& c : cases) {
        // The fourth mask is the network one, with one bit per NET_ event number; the three others
        // stay empty so that only network watching can affect the verdicts.
        sink.setMasks(0, 0, 0, c.netMask);
        EXPECT_EQ(nwflt_on_connect(&tcpOut), c.connect) << c.what;
        EXPECT_EQ(nwflt_on_connect(&icmp), c.icmpConnect) << c.what;
        EXPECT_EQ(nwflt_on_send(&tcpOut, 0, data, sizeof data), c.send) << c.what;
        EXPECT_EQ(nwflt_on_recv(&tcpOut, 0, data, sizeof data), c.recv) << c.what;
        nwflt_flowinfo icmpData = icmp;
        // Sending on an ICMP flow is expected to yield 0 in every row, including those where send
        // is watched.
        EXPECT_EQ(nwflt_on_send(&icmpData, 0, data, sizeof data), 0) << c.what;
    }
    // Switched off, every hook allows without looking.
    nwflt_finalize();
    // The sink still has the full mask of the last row, so these zeros come from the finalize and
    // not from nothing being watched.
    EXPECT_EQ(nwflt_on_connect(&tcpOut), 0);
    EXPECT_EQ(nwflt_on_send(&tcpOut, 0, data, sizeof data), 0);
    EXPECT_EQ(nwflt_on_recv(&tcpOut, 0, data, sizeof data), 0);
    nwflt_on_flow_complete(tcpOut.uuid);
}

TEST_F(NwfltHooks, FlowsBecomeNetworkRecords) {
    RecordSink sink;
    fence(sink); // records of earlier tests are gone
    sink.clear();
    sink.setMasks(0, 0, 0, ~uint64_t(0));
    nwflt_flowinfo out = flow("192.0.2.10", 443, true);
    nwflt_flowinfo in = flow("2001:db8::1", 53, false, 17);
    EXPECT_EQ(nwflt_on_connect(&out), 2);
    EXPECT_EQ(nwflt_on_connect(&in), 2);
    std::vector<uint8_t> big(10000);
    // As 7 is odd, the first 256 values are all different, so a shifted or reordered payload
    // cannot pass the comparison below.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(nwflt_on_send(&out, 0, big.data(), static_cast<uint32_t>(big.size())), 2);
    EXPECT_EQ(nwflt_on_recv(&in, 0, "ab", 2), 2);

    uvetra_moninfo r;
    // Each wait picks its record by kind and overwrites r. ASSERT stops the test on a timeout, so
    // the checks never read the previous record by mistake.
    ASSERT_TRUE(
        sink.waitFor([](const uvetra_moninfo& x) { return isRecord(x, MT_netmon, NET_connect); }, &r));
    EXPECT_EQ(r.header.pid, kFlowPid);
    EXPECT_EQ(r.netmon.tcp, 1);
    EXPECT_EQ(std::memcmp(&r.netmon.u.conn.raddr, &out.raddr, sizeof(ip_addr)), 0);
    EXPECT_EQ(std::memcmp(&r.netmon.u.conn.laddr, &out.laddr, sizeof(ip_addr)), 0);
    EXPECT_EQ(r.netmon.u.conn.rport, 443);
    EXPECT_EQ(r.netmon.u.conn.lport, 50000);

    // The inbound flow went through the same nwflt_on_connect call, but its record is NET_accept,
    // and protocol 17 gives tcp 0.
    ASSERT_TRUE(sink.waitFor([](const uvetra_moninfo& x) { return isRecord(x, MT_netmon, NET_accept); }, &r));
    EXPECT_EQ(r.netmon.tcp, 0);
    EXPECT_EQ(r.netmon.u.conn.raddr.type, 1u);
    EXPECT_EQ(std::memcmp(&r.netmon.u.conn.raddr, &in.raddr, sizeof(ip_addr)), 0);
    EXPECT_EQ(r.netmon.u.conn.rport, 53);

    ASSERT_TRUE(sink.waitFor([](const uvetra_moninfo& x) { return isRecord(x, MT_netmon, NET_send); }, &r));
    // The length is that of the whole send, 10000, though only the first 256 payload bytes are
    // compared.
    EXPECT_EQ(r.netmon.u.data.payload_len, 10000u);
    EXPECT_EQ(std::memcmp(r.netmon.u.data.payload, big.data(), 256), 0);
    EXPECT_EQ(r.netmon.u.data.rport, 443);
    EXPECT_EQ(std::memcmp(&r.netmon.u.data.raddr, &out.raddr, sizeof(ip_addr)), 0);

    ASSERT_TRUE(sink.waitFor([](const uvetra_moninfo& x) { return isRecord(x, MT_netmon, NET_recv); }, &r));
    EXPECT_EQ(r.netmon.u.data.payload_len, 2u);
    EXPECT_EQ(std::memcmp(r.netmon.u.data.payload, "ab", 2), 0);
}

TEST_F(NwfltHooks, NetworkPoliciesMatchTheAddressText) {
    // The flow's process must be known to the process table.
    es_message_t exec;
    exec.event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
    exec.process.audit_token = audit_token_for_pid(kFlowPid);
    // An exec keeps the pid, so the acting process and the target carry the same token.
    exec.event.exec.target.audit_token = audit_token_for_pid(kFlowPid);
    exec.event.exec.target.ppid = 1;
    exec.event.exec.target.executable.path = "/usr/bin/netclient";
    exec.event.exec.target.executable.stat.st_mode = 0100755;
    exec.event.exec.args = {"netclient"};
    ASSERT_EQ(EsEventFeed::shared().push(exec), 1);

    RecordSink owner;
    uvetra_poldom* domain = uvetra_poldom_creat(owner.handle());
    ASSERT_NE(domain, nullptr);
    // Builds a policy that denies NET_connect for one resource text. Only the pointer to the text
    // is stored, so the text must outlive the spec; the string literals below do.
    auto spec = [](const char* text, uint32_t resClass) {
        uvetra_policy_spec s{};
        s.resa.res_class = resClass;
        s.resa.text = text;
        s.kind = UVETRA_POLICY_RESOURCE;
        s.event_id = UVETRA_EVENT_ID(MT_netmon, NET_connect);
        s.verdict_mode = UVETRA_VERDICT_DENY;
        return s;
    };
    struct Case {
        const char* policy;
        uint32_t resClass;
        const char* remote;
        uint16_t port;
        int32_t verdict;
    } cases[] = {
        {"TCP:192.0.2.*:443", UVETRA_RESOURCE_NETWORK, "192.0.2.10", 443,
         1}, // wildcard, searched in the list
        {"TCP:192.0.2.*:443", UVETRA_RESOURCE_NETWORK, "198.51.100.1", 443, 0},
        {"TCP:192.0.2.?:80", UVETRA_RESOURCE_NETWORK, "192.0.2.7", 80, 0}, // "?" is a plain character here
        {"TCP:198.51.100.7:22", UVETRA_RESOURCE_NETWORK, "198.51.100.7", 22, 1}, // exact, found in the tree
        {"TCP:[2001:db8::1]:443", UVETRA_RESOURCE_NETWORK, "2001:db8::1", 443, 1},
        {"TCP:203.0.113.5:25", UVETRA_RESOURCE_FILE, "203.0.113.5", 25,
         0}, // a file policy never matches a flow
        {"TCP:203.0.113.*:26", UVETRA_RESOURCE_FILE, "203.0.113.5", 26, 0},
    };
    for (const Case& c : cases) {
        uvetra_policy_spec s = spec(c.policy, c.resClass);
        uint64_t handle = 0;
        ASSERT_EQ(uvetra_alloc_policy(domain, &s, &handle, 1), 1) << c.policy;
        nwflt_flowinfo f = flow(c.remote, c.port, true);
        EXPECT_EQ(nwflt_on_connect(&f), c.verdict) << c.policy << " against " << c.remote;
        // Freed before the next row, so that each verdict depends on one policy alone.
        uvetra_free_policy(domain, &handle, 1);
    }
    uvetra_poldom_destroy(domain);
    // Each deny was told to the owner, with the flow's values.
    fence(owner);
    int denials = 0;
    for (const uvetra_moninfo& r : owner.records()) {
        // The sink may hold records of other kinds, which must not count as denials.
        if (!isRecord(r, MT_netmon, NET_connect))
            continue;
        ++denials;
        EXPECT_EQ(r.header.notify_only, 1);
        EXPECT_EQ(r.header.denied, 1);
        EXPECT_EQ(r.header.pid, kFlowPid);
        EXPECT_EQ(r.netmon.tcp, 1);
    }
    // Three rows expect verdict 1: the first wildcard, the exact IPv4 text and the IPv6 text. The
    // rows expecting 0 must leave no connect record.
    EXPECT_EQ(denials, 3);
}

TEST(SharedLibraryInterface, ExportsTheNetworkHooks) {
    const char* path = std::getenv("UVETRA_SO");
    if (!path)
        GTEST_SKIP() << "UVETRA_SO not set";
    // RTLD_NOW resolves every function at load, so a missing one fails here and not at a later
    // call. RTLD_LOCAL keeps the library's symbols from serving objects loaded afterwards.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // dlsym looks up the plain C names, so a hook exported under a C++ mangled name would be
    // reported as absent.
    for (const char* name : {"nwflt_init", "nwflt_finalize", "nwflt_on_connect", "nwflt_on_send",
                             "nwflt_on_recv", "nwflt_on_flow_complete"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // Kept loaded: its never-destroyed state stays reachable.
}
