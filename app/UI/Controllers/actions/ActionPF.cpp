/*
 * Turns monitor records into text: action names, descriptions, the path or endpoint concerned, and
 * the list of arguments. Names come from static tables that the constructor loads into maps for
 * lookup in both directions, while descriptions come from plain switches. For arguments,
 * appendArgItems() picks the fields by monitor type and action and writes them through Items into
 * one string; args() cuts that string into pieces and appendArgs() leaves it whole. Text fields
 * pass through appendFieldText(), which bounds them and checks their UTF-8. The append functions
 * add to the caller's string, so one buffer can collect several parts.
 */
#include "ActionPF.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "OCUtil.h"
#include "Util.h"
#include "foundation/Utf8.h"

namespace {

// Each name is a string literal, so a row can be copied or kept without owning any memory.
struct ActRow {
    uint32_t act;
    const char* name;
};

const ActRow kExecActs[] = {
    {EXEC_create, "EXEC_create"}, {EXEC_destroy, "EXEC_destroy"}, {EXEC_mmap, "EXEC_mmap"}};

const ActRow kFileActs[] = {
    {FILE_touch, "FILE_touch"},       {FILE_mkdir, "FILE_mkdir"},     {FILE_open, "FILE_open"},
    {FILE_modified, "FILE_modified"}, {FILE_readdir, "FILE_readdir"}, {FILE_remove, "FILE_remove"},
    {FILE_rmdir, "FILE_rmdir"},       {FILE_rename, "FILE_rename"},   {FILE_truncate, "FILE_truncate"},
    {FILE_mklink, "FILE_mklink"},     {FILE_chmod, "FILE_chmod"},     {FILE_chown, "FILE_chown"},
    {FILE_setatr, "FILE_setatr"},     {FILE_setsec, "FILE_setsec"}};

const ActRow kProcActs[] = {{PROC_exec, "PROC_exec"},
                            {PROC_signal, "PROC_signal"},
                            {SYS_kextload, "SYS_kextload"},
                            {SYS_kextunload, "SYS_kextunload"},
                            {SYS_iokit, "SYS_iokit"},
                            {SYS_uipc_bind, "SYS_uipc_bind"},
                            {SYS_uipc_connect, "SYS_uipc_connect"}};

const ActRow kNetActs[] = {{NET_connect, "NET_connect"}, {NET_listen, "NET_listen"},
                           {NET_accept, "NET_accept"},   {NET_send, "NET_send"},
                           {NET_recv, "NET_recv"},       {NET_http, "NET_http"},
                           {NET_dnsreq, "NET_dnsreq"},   {NET_smbconn, "NET_smbconn"}};

// Taking the array by reference lets the compiler deduce the row count. If two rows had the same
// action number, emplace() would keep the first.
template <size_t N> std::unordered_map<uint32_t, std::string> actMap(const ActRow (&rows)[N]) {
    std::unordered_map<uint32_t, std::string> m;
    for (const auto& r : rows)
        m.emplace(r.act, r.name);
    return m;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tries a 128-byte stack buffer first and allocates a larger one only when needed: 127 characters
// still fit beside the terminator, 128 take the second pass. A formatting error gives an empty
// string.
std::string format(const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (size_t(n) < sizeof buf)
        return std::string(buf, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    // The first vsnprintf() used up the argument list, so it has to be started again. The string
    // is one byte longer than the text to hold the terminator, which resize() then drops.
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(size_t(n));
    return out;
}

const char* truth(int64_t v) {
    return v != 0 ? "true" : "false";
}

} // namespace

// Fills the forward map first and derives the reverse one from it, so a new table needs just one
// line here. Names have to be unique across all the types, because a repeated name would overwrite
// the earlier entry in actNameDic.
ActionPF::ActionPF() {
    actDic.emplace(uint32_t(MT_execmon), actMap(kExecActs));
    actDic.emplace(uint32_t(MT_filemon), actMap(kFileActs));
    actDic.emplace(uint32_t(MT_procmon), actMap(kProcActs));
    actDic.emplace(uint32_t(MT_netmon), actMap(kNetActs));
    for (const auto& [type, acts] : actDic)
        for (const auto& [act, name] : acts)
            actNameDic[name] = {type, act};
}

ActionPF& ActionPF::shared() {
    // The instance is created on first use and never deleted, so pointers into its maps stay
    // usable even while other static objects are being destroyed at exit.
    static ActionPF* instance = new ActionPF;
    return *instance;
}

// The result points into the shared table and belongs to it; callers must not free it. An unknown
// type or action gives nullptr and prints nothing, unlike actionName().
const std::string* ActionPF::findActionName(uint32_t type, uint32_t action) {
    const auto& dic = shared().actDic;
    if (auto t = dic.find(type); t != dic.end())
        if (auto a = t->second.find(action); a != t->second.end())
            return &a->second;
    return nullptr;
}

std::string ActionPF::actionName(uint32_t type, uint32_t action) {
    if (const std::string* name = findActionName(type, action))
        return *name;
    std::printf("Error: action name not found\n");
    std::fflush(stdout);
    return {};
}

// An unknown action gives a general label under MT_execmon but an empty string under the other
// types, so a caller has to be ready for empty text.
std::string ActionPF::actionDescription(uint32_t type, uint32_t action) {
    switch (type) {
    case MT_execmon:
        switch (action) {
        case EXEC_create:
            return "进程启动";
        case EXEC_destroy:
            return "进程退出";
        case EXEC_mmap:
            return "内存映射";
        default:
            return "执行监控";
        }
    case MT_filemon:
        switch (action) {
        case FILE_touch:
            return "创建文件";
        case FILE_mkdir:
            return "创建文件夹";
        case FILE_open:
            return "打开文件";
        case FILE_modified:
            return "文件被修改";
        case FILE_readdir:
            return "遍历目录";
        case FILE_remove:
            return "删除文件";
        case FILE_rmdir:
            return "删除文件夹";
        case FILE_rename:
            return "重命名文件";
        case FILE_truncate:
            return "截断文件";
        case FILE_mklink:
            return "建立文件硬链接";
        case FILE_chmod:
            return "设置文件属性";
        case FILE_chown:
            return "设置文件所有者属性";
        case FILE_setatr:
            return "设置文件属性";
        case FILE_setsec:
            return "设置文件安全信息";
        default:
            return "";
        }
    case MT_procmon:
        switch (action) {
        case PROC_exec:
            return "创建进程";
        case PROC_signal:
            return "进程信号";
        case SYS_kextload:
            return "内核加载";
        case SYS_kextunload:
            return "内核卸载";
        case SYS_iokit:
            return "IOKit";
        case SYS_uipc_bind:
            return "UIPC绑定";
        case SYS_uipc_connect:
            return "UIPC连接";
        default:
            return "";
        }
    case MT_netmon:
        switch (action) {
        case NET_connect:
            return "网络连接";
        case NET_listen:
            return "监听端口";
        case NET_accept:
            return "接受网络连接";
        case NET_send:
            return "发送数据";
        case NET_recv:
            return "接收数据包";
        case NET_http:
            return "HTTP请求";
        case NET_dnsreq:
            return "DNS请求";
        case NET_smbconn:
            return "SMB连接目录";
        default:
            return "";
        }
    default:
        return "";
    }
}

std::string ActionPF::monitorTypeName(uint32_t type) {
    switch (type) {
    case MT_execmon:
        return "MT_execmon";
    case MT_filemon:
        return "MT_filemon";
    case MT_procmon:
        return "MT_procmon";
    case MT_netmon:
        return "MT_netmon";
    case MT_maximum:
        return "MT_maximum";
    default:
        return "";
    }
}

std::string ActionPF::fieldText(const char* field, size_t size) {
    std::string text;
    appendFieldText(text, field, size);
    return text;
}

// Adds the field up to its first NUL, or all of its bytes when it has none: an 8-byte field
// holding "ab" and a NUL adds 2 bytes, a full one adds 8. It is all or nothing: if the UTF-8 check
// fails, the string is cut back to its former length, which keeps what the caller had written
// before.
void ActionPF::appendFieldText(std::string& out, const char* field, size_t size) {
    const void* nul = std::memchr(field, 0, size);
    const size_t n = nul ? size_t(static_cast<const char*>(nul) - field) : size;
    // The bytes are read once (a record may be rewritten meanwhile) and checked where they landed.
    const size_t at = out.size();
    out.append(field, n);
    if (!ns::isValidUtf8(std::string_view(out).substr(at)))
        out.resize(at);
}

// A macro because sizeof must see the array itself; inside a function the field would be a pointer
// and its length lost. Use it only on char array members.
#define APPEND_FIELD(out, f) ActionPF::appendFieldText((out), (f), sizeof(f))

void ActionPF::appendNumber(std::string& out, int64_t value) {
    // The longest value, -9223372036854775808, has 20 characters, so to_chars() cannot run out of
    // room. It writes no terminator, hence the explicit length.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, size_t(end - buf));
}

namespace {

void appendEndpoint(std::string& out, const ip_addr& addr, uint16_t port) {
    out += ipAddrText(addr);
    out += ':';
    ActionPF::appendNumber(out, port);
}

// The items of an argument list written one after another into one text, a separator between two.
class Items {
  public:
    Items(std::string& out, char separator, std::vector<size_t>* starts)
        : out_(out), separator_(separator), starts_(starts) {}
    // Starts the next item with its key; returns the text to append its value to.
    std::string& next(std::string_view key) {
        // The separator is written before the start is noted, so a recorded start is the first
        // byte of the key and the separator lies just before it. args() relies on this.
        if (!first_)
            out_ += separator_;
        first_ = false;
        if (starts_)
            starts_->push_back(out_.size());
        out_ += key;
        return out_;
    }

  private:
    std::string& out_;
    const char separator_;
    std::vector<size_t>* const starts_;
    bool first_ = true;
};

// Both args() and appendArgs() get their items from here, so a change shows up in both. The order
// of the calls is the order of the output, and an unknown monitor type writes nothing.
void appendArgItems(Items& items, const uvetra_moninfo& info) {
    const uint32_t type = uint32_t(info.header.mon_type);
    const uint32_t act = info.header.act;
    switch (type) {
    case MT_execmon: {
        const auto& e = info.execmon;
        switch (act) {
        case EXEC_create:
            APPEND_FIELD(items.next("cmdln:"), e.create.cmdln);
            break;
        case EXEC_destroy:
            ActionPF::appendNumber(items.next("stat:"), e.destroy.stat);
            break;
        case EXEC_mmap:
            items.next("prot:") += Util::vmProtText(int32_t(e.mmap.prot));
            items.next("max_prot:") += Util::vmProtText(int32_t(e.mmap.max_prot));
            items.next("flags:") += Util::mmapFlagsText(int32_t(e.mmap.flags));
            // Key and value are formatted together, the offset as 16 hex digits: 4096 gives
            // "file_pos:0000000000001000".
            items.next(format("file_pos:%016" PRIx64, e.mmap.file_pos));
            break;
        default:
            break;
        }
        break;
    }
    case MT_filemon: {
        const auto& f = info.filemon;
        // Written before the switch, so file actions without a case of their own, such as
        // FILE_remove, still have this one item.
        ActionPF::appendNumber(items.next("directory:"), f.directory);
        switch (act) {
        case FILE_touch:
        case FILE_mkdir:
        case FILE_chmod:
            // Octal, padded to seven digits: a mode of 0644 gives "mode:0000644", and 0100644
            // fills the width.
            items.next(format("mode:%07o", f.u.mode));
            break;
        case FILE_open:
            items.next("flags:") += Util::openFlagsText(int32_t(f.u.flags));
            break;
        case FILE_rename:
            APPEND_FIELD(items.next("dest_fn:"), f.u.dest_fn);
            break;
        case FILE_mklink:
            APPEND_FIELD(items.next("link_fn:"), f.u.link_fn);
            break;
        case FILE_chown:
            // Printed as signed, so an id stored as 4294967294 appears as -2.
            items.next(format("uid:%d", int32_t(f.u.owner.uid)));
            items.next(format("gid:%d", int32_t(f.u.owner.gid)));
            break;
        case FILE_setatr:
            APPEND_FIELD(items.next("attr_name:"), f.u.attr_name);
            break;
        default:
            break;
        }
        break;
    }
    case MT_procmon: {
        const auto& p = info.procmon;
        switch (act) {
        case PROC_exec:
            ActionPF::appendNumber(items.next("target_pid:"), p.exec.target_pid);
            APPEND_FIELD(items.next("cmdln:"), p.exec.cmdln);
            break;
        case PROC_signal:
            ActionPF::appendNumber(items.next("target_pid:"), p.signal.target_pid);
            items.next("sig:") += Util::signalName(p.signal.sig);
            break;
        case SYS_kextload:
        case SYS_kextunload:
            APPEND_FIELD(items.next("kext_id:"), p.kext.kext_id);
            break;
        case SYS_iokit:
            APPEND_FIELD(items.next("usrclnt_name:"), p.iokit.usrclnt_name);
            break;
        case SYS_uipc_bind:
            APPEND_FIELD(items.next("name:"), p.uipc_bind.name);
            ActionPF::appendNumber(items.next("mode:"), p.uipc_bind.mode);
            break;
        case SYS_uipc_connect:
            APPEND_FIELD(items.next("name:"), p.uipc_connect.name);
            ActionPF::appendNumber(items.next("domain:"), p.uipc_connect.domain);
            ActionPF::appendNumber(items.next("type:"), p.uipc_connect.type);
            ActionPF::appendNumber(items.next("protocol:"), p.uipc_connect.protocol);
            break;
        default:
            break;
        }
        break;
    }
    case MT_netmon: {
        const auto& n = info.netmon;
        items.next("tcp:") += truth(n.tcp);
        auto bracketed = [](std::string& out, const ip_addr& addr, uint16_t port) {
            out += '[';
            appendEndpoint(out, addr, port);
            out += ']';
        };
        auto local = [&] { bracketed(items.next("local:"), n.u.conn.laddr, n.u.conn.lport); };
        // NET_smbconn also takes its endpoints through conn, here and in appendPath(), and just
        // the remaining items from smbconn; keep this in mind when changing either layout.
        auto remote = [&] { bracketed(items.next("remote:"), n.u.conn.raddr, n.u.conn.rport); };
        switch (act) {
        case NET_connect:
        case NET_accept:
            local();
            remote();
            break;
        case NET_listen:
            local();
            break;
        case NET_send:
        case NET_recv:
            bracketed(items.next("remote:"), n.u.data.raddr, n.u.data.rport);
            // The size item has no key, and it is left out when there was no payload, so a send or
            // receive record gives two or three items.
            if (n.u.data.payload_len != 0)
                items.next(byteSizeText(double(n.u.data.payload_len)));
            break;
        case NET_http:
            APPEND_FIELD(items.next("cmd:"), n.u.http.cmd);
            APPEND_FIELD(items.next("url:"), n.u.http.url);
            break;
        case NET_dnsreq:
            APPEND_FIELD(items.next("domain:"), n.u.dnsreq.domain);
            ActionPF::appendNumber(items.next("query_type:"), n.u.dnsreq.query_type);
            ActionPF::appendNumber(items.next("query_class:"), n.u.dnsreq.query_class);
            break;
        case NET_smbconn:
            local();
            remote();
            items.next("outbound:") += truth(n.u.smbconn.outbound);
            APPEND_FIELD(items.next("uri:"), n.u.smbconn.uri);
            break;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

std::string ActionPF::path(const uvetra_moninfo& info) {
    std::string text;
    appendPath(text, info);
    return text;
}

// For network records the "path" is the remote address and port. Actions without a target of this
// kind, such as NET_listen, NET_dnsreq or PROC_signal, leave the string unchanged.
void ActionPF::appendPath(std::string& out, const uvetra_moninfo& info) {
    const uint32_t type = uint32_t(info.header.mon_type);
    const uint32_t act = info.header.act;
    switch (type) {
    case MT_execmon:
        switch (act) {
        case EXEC_create:
            APPEND_FIELD(out, info.execmon.create.path);
            break;
        case EXEC_destroy:
            APPEND_FIELD(out, info.execmon.destroy.path);
            break;
        case EXEC_mmap:
            APPEND_FIELD(out, info.execmon.mmap.path);
            break;
        default:
            break;
        }
        break;
    case MT_filemon:
        APPEND_FIELD(out, info.filemon.path);
        break;
    case MT_procmon:
        if (act == PROC_exec)
            APPEND_FIELD(out, info.procmon.exec.path);
        break;
    case MT_netmon:
        switch (act) {
        case NET_connect:
        case NET_accept:
        case NET_smbconn:
            appendEndpoint(out, info.netmon.u.conn.raddr, info.netmon.u.conn.rport);
            break;
        case NET_send:
        case NET_recv:
            appendEndpoint(out, info.netmon.u.data.raddr, info.netmon.u.data.rport);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

// Writes all the items into one string and cuts it at the recorded starts, not at commas, so a
// comma inside a command line does not split its item.
std::vector<std::string> ActionPF::args(const uvetra_moninfo& info) {
    std::string text;
    std::vector<size_t> starts;
    Items items(text, ',', &starts);
    appendArgItems(items, info);
    std::vector<std::string> out;
    out.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        // An item ends one byte before the next start, where the separator is; the last runs to
        // the end. In "directory:0,uid:501,gid:20" the starts are 0, 12 and 20, so the second item
        // covers bytes 12 to 18, which is "uid:501".
        const size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
        out.emplace_back(text, starts[i], end - starts[i]);
    }
    return out;
}

// No separator goes before the first item even if the string already holds text, so the caller
// adds one there if it wants it.
void ActionPF::appendArgs(std::string& out, const uvetra_moninfo& info, char separator) {
    Items items(out, separator, nullptr);
    appendArgItems(items, info);
}

// Replaces line breaks from the given position on with a visible backslash and letter, so the text
// stays on one line. Earlier text is untouched, and existing backslashes are not doubled.
void ActionPF::escapeLineBreaks(std::string& text, size_t from) {
    size_t at = text.find_first_of("\n\r", from);
    if (at == std::string::npos)
        return;
    std::string escaped;
    // The tail is rebuilt in a second string, which avoids shifting the rest of the text at each
    // break. The 8 spare bytes cover eight breaks, as each adds one character; with more, the
    // string simply grows.
    escaped.reserve(text.size() - at + 8);
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    text.resize(at);
    text += escaped;
}
