/*
 * Network-filter hooks of libuvetra: the content-filter provider describes each socket flow in a
 * flow descriptor and asks for a verdict; flows become MT_netmon records.
 * Verdicts: 0 allow, 1 drop, 2 allow and show the flow's data.
 */
#pragma once

#include "uvetra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One flow as the provider sees it (104 bytes), built on the provider's stack for each call. */
typedef struct nwflt_flowinfo {
    void* flow;        /* the provider's flow object, not retained */
    uint8_t uuid[16];  /* the flow's identifier */
    int32_t pid;       /* the process that owns the flow */
    uint32_t reserved0;
    int64_t outbound;  /* 1 for an outbound flow, else 0 */
    ip_addr raddr;     /* remote endpoint, network byte order */
    ip_addr laddr;     /* local endpoint */
    uint16_t rport;    /* remote port, host byte order */
    uint16_t lport;    /* local port, host byte order */
    int32_t family;
    int32_t type;
    int32_t protocol;  /* 6 TCP, 17 UDP; the hooks act on these two only */
} nwflt_flowinfo;

UVETRA_STATIC_ASSERT(sizeof(nwflt_flowinfo) == 104, "flow descriptor size");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, uuid) == 8, "uuid");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, pid) == 24, "pid");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, outbound) == 32, "outbound");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, raddr) == 40, "raddr");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, laddr) == 64, "laddr");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, rport) == 88, "rport");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, lport) == 90, "lport");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, family) == 92, "family");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, type) == 96, "type");
UVETRA_STATIC_ASSERT(offsetof(nwflt_flowinfo, protocol) == 100, "protocol");

/* The provider's callback for resuming a paused flow: (flow, data flag, verdict, provider). */
typedef void (*nwflt_resume_fn)(void* flow, int64_t data, int32_t verdict, void* provider);

enum nwflt_verdict { NWFLT_ALLOW = 0, NWFLT_DROP = 1, NWFLT_INSPECT = 2, NWFLT_PAUSE = 3 };

/* Longest address text with its NUL: "TCP:[" + 39 + "]:" + 5 digits. */
#define NWFLT_ADDRESS_TEXT_SIZE 52

/* 0 enabled; -22 when resume or *resume is null; -35 when already enabled. Neither the callback
 * nor the provider is kept. */
UVETRA_EXPORT int32_t nwflt_init(nwflt_resume_fn* resume, void* provider);
UVETRA_EXPORT void nwflt_finalize(void);
UVETRA_EXPORT int32_t nwflt_on_connect(const nwflt_flowinfo* flow);
UVETRA_EXPORT int32_t nwflt_on_send(const nwflt_flowinfo* flow, uint64_t offset, const void* bytes, uint32_t len);
UVETRA_EXPORT int32_t nwflt_on_recv(const nwflt_flowinfo* flow, uint64_t offset, const void* bytes, uint32_t len);
UVETRA_EXPORT void nwflt_on_flow_complete(const uint8_t* uuid);

#ifdef __cplusplus
}

/* The address text of a flow ("TCP:192.0.2.10:443", "UDP:[2001:db8::1]:53") into out
 * (NWFLT_ADDRESS_TEXT_SIZE bytes); answers its length. */
size_t nwflt_address_text(bool tcp, const ip_addr& addr, uint16_t port, char* out);
/* The IPv6 text of 16 address bytes (at most 39 characters and a NUL, 46 bytes are enough). */
size_t nwflt_ipv6_text(const uint8_t* bytes, char* out);
#endif
