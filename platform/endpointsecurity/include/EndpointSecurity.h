#pragma once
// The EndpointSecurity client calls and message types that the activity monitor library uses.
// Messages come from a backend (EsBackend); the default backend is the injectable feed EsEventFeed.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

enum es_event_type_t : uint32_t {
    ES_EVENT_TYPE_AUTH_EXEC = 0,
    ES_EVENT_TYPE_AUTH_OPEN = 1,
    ES_EVENT_TYPE_AUTH_KEXTLOAD = 2,
    ES_EVENT_TYPE_AUTH_MMAP = 3,
    ES_EVENT_TYPE_AUTH_MPROTECT = 4,
    ES_EVENT_TYPE_AUTH_MOUNT = 5,
    ES_EVENT_TYPE_AUTH_RENAME = 6,
    ES_EVENT_TYPE_AUTH_SIGNAL = 7,
    ES_EVENT_TYPE_AUTH_UNLINK = 8,
    ES_EVENT_TYPE_NOTIFY_EXEC = 9,
    ES_EVENT_TYPE_NOTIFY_OPEN = 10,
    ES_EVENT_TYPE_NOTIFY_FORK = 11,
    ES_EVENT_TYPE_NOTIFY_CLOSE = 12,
    ES_EVENT_TYPE_NOTIFY_CREATE = 13,
    ES_EVENT_TYPE_NOTIFY_EXCHANGEDATA = 14,
    ES_EVENT_TYPE_NOTIFY_EXIT = 15,
    ES_EVENT_TYPE_NOTIFY_GET_TASK = 16,
    ES_EVENT_TYPE_NOTIFY_KEXTLOAD = 17,
    ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD = 18,
    ES_EVENT_TYPE_NOTIFY_LINK = 19,
    ES_EVENT_TYPE_NOTIFY_MMAP = 20,
    ES_EVENT_TYPE_NOTIFY_MPROTECT = 21,
    ES_EVENT_TYPE_NOTIFY_MOUNT = 22,
    ES_EVENT_TYPE_NOTIFY_UNMOUNT = 23,
    ES_EVENT_TYPE_NOTIFY_IOKIT_OPEN = 24,
    ES_EVENT_TYPE_NOTIFY_RENAME = 25,
    ES_EVENT_TYPE_NOTIFY_SETATTRLIST = 26,
    ES_EVENT_TYPE_NOTIFY_SETEXTATTR = 27,
    ES_EVENT_TYPE_NOTIFY_SETFLAGS = 28,
    ES_EVENT_TYPE_NOTIFY_SETMODE = 29,
    ES_EVENT_TYPE_NOTIFY_SETOWNER = 30,
    ES_EVENT_TYPE_NOTIFY_SIGNAL = 31,
    ES_EVENT_TYPE_NOTIFY_UNLINK = 32,
    ES_EVENT_TYPE_AUTH_TRUNCATE = 40,
    ES_EVENT_TYPE_NOTIFY_TRUNCATE = 41,
    ES_EVENT_TYPE_AUTH_LINK = 42,
    ES_EVENT_TYPE_AUTH_CREATE = 44,
    ES_EVENT_TYPE_AUTH_SETATTRLIST = 45,
    ES_EVENT_TYPE_AUTH_SETEXTATTR = 46,
    ES_EVENT_TYPE_AUTH_SETFLAGS = 47,
    ES_EVENT_TYPE_AUTH_SETMODE = 48,
    ES_EVENT_TYPE_AUTH_SETOWNER = 49,
    ES_EVENT_TYPE_AUTH_READDIR = 67,
    ES_EVENT_TYPE_NOTIFY_READDIR = 68,
    ES_EVENT_TYPE_NOTIFY_UIPC_BIND = 76,
    ES_EVENT_TYPE_AUTH_UIPC_BIND = 77,
    ES_EVENT_TYPE_NOTIFY_UIPC_CONNECT = 78,
    ES_EVENT_TYPE_AUTH_UIPC_CONNECT = 79,
    ES_EVENT_TYPE_LAST = 88,
};

enum es_new_client_result_t : uint32_t {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
    ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED = 3,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED = 5,
    ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
};

enum es_return_t : uint32_t { ES_RETURN_SUCCESS = 0, ES_RETURN_ERROR = 1 };
enum es_respond_result_t : uint32_t {
    ES_RESPOND_RESULT_SUCCESS = 0,
    ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_RESPOND_RESULT_ERR_INTERNAL = 2,
    ES_RESPOND_RESULT_NOT_FOUND = 3,
    ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE = 4,
    ES_RESPOND_RESULT_ERR_EVENT_TYPE = 5,
};
enum es_auth_result_t : uint32_t { ES_AUTH_RESULT_ALLOW = 0, ES_AUTH_RESULT_DENY = 1 };
enum es_action_type_t : uint32_t { ES_ACTION_TYPE_AUTH = 0, ES_ACTION_TYPE_NOTIFY = 1 };
enum es_destination_type_t : uint32_t {
    ES_DESTINATION_TYPE_EXISTING_FILE = 0,
    ES_DESTINATION_TYPE_NEW_PATH = 1
};

// The pid travels in slot 5, as the audit subsystem lays it out.
struct audit_token_t {
    uint32_t val[8];
};
pid_t audit_token_to_pid(audit_token_t token);
audit_token_t audit_token_for_pid(pid_t pid);

struct es_file_stat_t {
    uint32_t st_mode = 0; // file type bits 0xF000 and permission bits
};

struct es_file_t {
    std::string path;
    bool path_truncated = false;
    es_file_stat_t stat;
};

struct es_process_t {
    audit_token_t audit_token{};
    pid_t ppid = 0;
    es_file_t executable;
};

struct es_event_exec_t {
    es_process_t target;
    std::vector<std::string> args;
};
struct es_event_exit_t {
    int stat = 0;
};
struct es_event_mmap_t {
    uint32_t protection = 0;
    uint32_t max_protection = 0;
    uint32_t flags = 0;
    uint64_t file_pos = 0;
    es_file_t source;
};
struct es_event_open_t {
    int32_t fflag = 0;
    es_file_t file;
    // The open made the file (this machine's own flag, for the order of the events; not a client's concern).
    bool created = false;
};
struct es_event_close_t {
    bool modified = false;
    es_file_t target;
};
struct es_new_path_t {
    es_file_t dir;
    std::string filename;
    uint32_t mode = 0;
};
struct es_event_create_t {
    es_destination_type_t destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    es_file_t existing_file;
    es_new_path_t new_path;
};
struct es_event_readdir_t {
    es_file_t target;
};
struct es_event_unlink_t {
    es_file_t target;
    es_file_t parent_dir;
};
struct es_event_rename_t {
    es_file_t source;
    es_destination_type_t destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    es_file_t existing_file;
    es_new_path_t new_path;
};
struct es_event_truncate_t {
    es_file_t target;
};
struct es_event_link_t {
    es_file_t source;
    es_file_t target_dir;
    std::string target_filename;
};
struct es_event_setmode_t {
    uint32_t mode = 0;
    es_file_t target;
};
struct es_event_setowner_t {
    uint32_t uid = 0;
    uint32_t gid = 0;
    es_file_t target;
};
struct es_event_setextattr_t {
    es_file_t target;
    std::string extattr;
};
struct es_event_setattrlist_t {
    es_file_t target;
};
struct es_event_setflags_t {
    uint32_t flags = 0;
    es_file_t target;
};
struct es_event_signal_t {
    int sig = 0;
    es_process_t target;
};
struct es_event_kext_t {
    std::string identifier;
};
struct es_event_iokit_open_t {
    uint32_t user_client_type = 0;
    std::string user_client_class;
};
struct es_event_uipc_bind_t {
    es_file_t dir;
    std::string filename;
    uint32_t mode = 0;
};
struct es_event_uipc_connect_t {
    es_file_t file;
    int domain = 0;
    int type = 0;
    int protocol = 0;
};

// Only the member that matches the message's event type is meaningful.
struct es_events_t {
    es_event_exec_t exec;
    es_event_exit_t exit;
    es_event_mmap_t mmap;
    es_event_open_t open;
    es_event_close_t close;
    es_event_create_t create;
    es_event_readdir_t readdir;
    es_event_unlink_t unlink;
    es_event_rename_t rename;
    es_event_truncate_t truncate;
    es_event_link_t link;
    es_event_setmode_t setmode;
    es_event_setowner_t setowner;
    es_event_setextattr_t setextattr;
    es_event_setattrlist_t setattrlist;
    es_event_setflags_t setflags;
    es_event_signal_t signal;
    es_event_kext_t kextload;
    es_event_kext_t kextunload;
    es_event_iokit_open_t iokit_open;
    es_event_uipc_bind_t uipc_bind;
    es_event_uipc_connect_t uipc_connect;
};

struct es_message_t {
    uint32_t version = 1;
    uint64_t seq_num = 0;
    // Per client, one more for every message it was sent; a gap counts messages that were lost.
    // 0 when the source does not number its messages.
    uint64_t global_seq_num = 0;
    timespec time{};
    es_action_type_t action_type = ES_ACTION_TYPE_NOTIFY;
    es_event_type_t event_type = ES_EVENT_TYPE_NOTIFY_EXEC;
    es_process_t process;
    es_events_t event;

    // Messages come and go at the rate of events, made on one thread and freed on another: their
    // memory is kept for reuse.
    static void* operator new(size_t size);
    static void operator delete(void* block);
};

struct es_client_t;
using es_handler_block_t = std::function<void(es_client_t*, const es_message_t*)>;

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler);
es_return_t es_delete_client(es_client_t* client);
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, uint32_t count);
es_return_t es_unsubscribe(es_client_t* client, const es_event_type_t* events, uint32_t count);
es_return_t es_unsubscribe_all(es_client_t* client);
es_return_t es_mute_path_prefix(es_client_t* client, const char* path_prefix);
es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message,
                                           es_auth_result_t result, bool cache);
es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            uint32_t authorized_flags, bool cache);
es_message_t* es_copy_message(const es_message_t* message);
// A new NOTIFY message of this type about this process, stamped now (for backends).
es_message_t* es_new_notify_message(es_event_type_t type, pid_t pid);
void es_free_message(es_message_t* message);

// Bursts, an addition of this platform: a backend that delivers messages in runs tells the client
// where a run begins (true) and ends (false), on the thread that delivers it, so that work the
// client would do per message (waking a worker, say) is done once per run. Backends that deliver
// one message at a time never call it.
using es_burst_block_t = std::function<void(es_client_t*, bool begins)>;
es_return_t es_set_burst_handler(es_client_t* client, es_burst_block_t handler);

// Flushing, an addition of this platform: waits until the message of every event that the kernel had
// delivered to the client's sources before the call has been handed to its handler (the run it came in
// has ended), or `deadline` passed. Answers whether all had. Adds to `lost` the messages lost before the
// call that no gap in the numbers of the client's messages has shown yet: they are the client's to count
// now, and no later gap shows them.
bool es_flush(es_client_t* client, std::chrono::steady_clock::time_point deadline, uint64_t* lost);
