#pragma once
// The EndpointSecurity client: subscription, message handling and answers to AUTH messages.

#include "MsgHead.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

int interceptor_init();
void interceptor_finalize();
int interceptor_mute_path_prefix(const char* path);
// Recomputes and renews the subscription: 1 when it succeeded, else 0.
int interceptor_restart_watchpoints();
// Waits until the client's source has handed over every event it had before the call (queued as records by
// then), and counts what it lost unseen; false when `deadline` passed first.
bool interceptor_flush(std::chrono::steady_clock::time_point deadline);

// Answers the held message of a block with a verdict (non-zero deny).
void syncmsg_set_verdict(uvetra_msghead* head, uint32_t verdict);
// Frees the message copy of a held block.
void syncmsg_spec_free(uvetra_msghead* head);
