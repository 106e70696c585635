#pragma once
// The EndpointSecurity client: subscription, message handling and answers to AUTH messages.

#include "MsgHead.h"

#include <cstddef>
#include <cstdint>

int interceptor_init();
void interceptor_finalize();
int interceptor_mute_path_prefix(const char* path);
// Recomputes and renews the subscription: 1 when it succeeded, else 0.
int interceptor_restart_watchpoints();

// Answers the held message of a block with a verdict (non-zero deny).
void syncmsg_set_verdict(uvetra_msghead* head, uint32_t verdict);
// Frees the message copy of a held block.
void syncmsg_spec_free(uvetra_msghead* head);
