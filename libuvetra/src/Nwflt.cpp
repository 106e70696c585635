/*
 * Turns network flow callbacks into policy queries and event records. A connect or accept is put
 * to the policies as an address text and then broadcast to listeners, and the answer also says
 * whether the flow's data should be inspected. Sent and received data is only broadcast, never
 * judged. The hooks answer NWFLT_ALLOW until nwflt_init has set the shared ready flag and again
 * after nwflt_finalize.
 */
#include "Nwflt.h"
#include "Core.h"
#include "EventTables.h"
#include "PolicyDomain.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> nwflt_ready{false};

constexpr int32_t kTcp = 6;
constexpr int32_t kUdp = 17;

bool watched(uint32_t act) {
    return evt_policy_count(MT_netmon, act) != 0 || evt_broadcast_count(MT_netmon, act) != 0;
}

// 1 TCP, 0 UDP, -1 a protocol the hooks leave alone.
int tcpFlag(int32_t protocol) {
    return protocol == kTcp ? 1 : protocol == kUdp ? 0 : -1;
}

} // namespace

size_t nwflt_ipv6_text(const uint8_t* bytes, char* out) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    // The longest run of two or more zero groups; the first of equally long runs.
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    // A single zero group is printed as "0"; only a run of two or more becomes "::".
    if (bestLen < 2)
        bestStart = -1;
    bool embeddedV4 = bestStart == 0 && (bestLen == 6 || (bestLen == 5 && groups[5] == 0xffff));
    int lastGroup = embeddedV4 ? 6 : 8;
    size_t n = 0;
    for (int i = 0; i < lastGroup;) {
        // The group before has already written its colon, so one more makes the pair; a run at the
        // very start has no such group and writes both. 2001:db8:0:0:0:0:0:1 becomes
        // "2001:db8::1".
        if (i == bestStart) {
            out[n++] = ':';
            if (i == 0)
                out[n++] = ':';
            i += bestLen;
            continue;
        }
        n += static_cast<size_t>(std::snprintf(out + n, 6, "%x", groups[i]));
        ++i;
        if (i < lastGroup || embeddedV4)
            out[n++] = ':';
    }
    if (embeddedV4)
        n += static_cast<size_t>(
            std::snprintf(out + n, 16, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]));
    out[n] = '\0';
    return n;
}

size_t nwflt_address_text(bool tcp, const ip_addr& addr, uint16_t port, char* out) {
    char host[48];
    if (addr.type == 0) {
        const uint8_t* b = addr.u.ipv4;
        std::snprintf(host, sizeof host, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else {
        char v6[46];
        nwflt_ipv6_text(addr.u.ipv6.addr, v6);
        std::snprintf(host, sizeof host, "[%s]", v6);
    }
    int n =
        std::snprintf(out, NWFLT_ADDRESS_TEXT_SIZE, "%s%s:%u", tcp ? "TCP:" : "UDP:", host, unsigned(port));
    // snprintf reports the length it wanted, so the answer is clipped to what fits in out.
    return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), NWFLT_ADDRESS_TEXT_SIZE - 1);
}

extern "C" {

int32_t nwflt_init(nwflt_resume_fn* resume, void* provider) {
    (void)provider;
    if (!resume || !*resume)
        return UVETRA_EINVAL;
    bool expected = false;
    // The exchange lets one caller win; a second init answers UVETRA_EALREADY until nwflt_finalize
    // clears the flag.
    if (!nwflt_ready.compare_exchange_strong(expected, true))
        return UVETRA_EALREADY;
    return UVETRA_OK;
}

void nwflt_finalize(void) {
    nwflt_ready.store(false);
}

int32_t nwflt_on_connect(const nwflt_flowinfo* flow) {
    if (!nwflt_ready.load() || !flow)
        return NWFLT_ALLOW;
    uint32_t verdict = 0;
    if (watched(NET_connect) || watched(NET_accept)) {
        int tcp = tcpFlag(flow->protocol);
        if (tcp < 0)
            return NWFLT_ALLOW;
        uint32_t act = flow->outbound ? NET_connect : NET_accept;
        if (evt_policy_count(MT_netmon, act) != 0) {
            char text[NWFLT_ADDRESS_TEXT_SIZE];
            size_t len = nwflt_address_text(tcp == 1, flow->raddr, flow->rport, text);
            // Network policies carry network-class resources; the query must name that class.
            verdict = uvetra_query_verdict(MT_netmon, act, flow->pid, nullptr, UVETRA_RESOURCE_NETWORK, text,
                                           len, nullptr, 0, int64_t(tcp), &flow->laddr, int(flow->lport),
                                           &flow->raddr, int(flow->rport));
        }
        // The variable arguments are read back by type, so the flag must go as int64 and the ports
        // as int. The record is sent for a denied flow too.
        if (evt_broadcast_count(MT_netmon, act) != 0)
            uvetra_notify_user(MT_netmon, act, flow->pid, int64_t(tcp), &flow->laddr, int(flow->lport),
                               &flow->raddr, int(flow->rport));
    }
    if (verdict)
        return NWFLT_DROP;
    return watched(NET_send) || watched(NET_recv) ? NWFLT_INSPECT : NWFLT_ALLOW;
}

// Checks the protocol again because nwflt_on_connect looks at it only when connect or accept is
// watched.
static int32_t onData(uint32_t act, const nwflt_flowinfo* flow, const void* bytes, uint32_t len) {
    if (!nwflt_ready.load() || !flow)
        return NWFLT_ALLOW;
    int tcp = tcpFlag(flow->protocol);
    if (tcp < 0 || evt_broadcast_count(MT_netmon, act) == 0)
        return NWFLT_ALLOW;
    // A null buffer is reported with length 0 whatever len says.
    uvetra_notify_user(MT_netmon, act, flow->pid, int64_t(tcp), &flow->raddr, int(flow->rport), bytes,
                       uint64_t(bytes ? len : 0));
    return NWFLT_INSPECT;
}

int32_t nwflt_on_send(const nwflt_flowinfo* flow, uint64_t offset, const void* bytes, uint32_t len) {
    (void)offset;
    return onData(NET_send, flow, bytes, len);
}

int32_t nwflt_on_recv(const nwflt_flowinfo* flow, uint64_t offset, const void* bytes, uint32_t len) {
    (void)offset;
    return onData(NET_recv, flow, bytes, len);
}

void nwflt_on_flow_complete(const uint8_t* uuid) {
    (void)uuid;
}

} // extern "C"
