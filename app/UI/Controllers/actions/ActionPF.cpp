#include "ActionPF.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "OCUtil.h"
#include "Util.h"

namespace {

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

template <size_t N> std::unordered_map<uint32_t, std::string> actMap(const ActRow (&rows)[N]) {
    std::unordered_map<uint32_t, std::string> m;
    for (const auto& r : rows)
        m.emplace(r.act, r.name);
    return m;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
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
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(size_t(n));
    return out;
}

const char* truth(int64_t v) {
    return v != 0 ? "true" : "false";
}

std::string endpoint(const ip_addr& addr, uint16_t port) {
    return ipAddrText(addr) + ":" + std::to_string(port);
}

} // namespace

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
    static ActionPF* instance = new ActionPF;
    return *instance;
}

std::string ActionPF::actionName(uint32_t type, uint32_t action) {
    const auto& dic = shared().actDic;
    if (auto t = dic.find(type); t != dic.end())
        if (auto a = t->second.find(action); a != t->second.end())
            return a->second;
    std::printf("Error: action name not found\n");
    std::fflush(stdout);
    return {};
}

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
    const void* nul = std::memchr(field, 0, size);
    size_t n = nul ? size_t(static_cast<const char*>(nul) - field) : size;
    if (n == 0)
        return {};
    // The decoder reads up to a NUL: hand it a terminated copy of the field's bytes.
    char local[1025];
    std::string heap;
    const char* text = local;
    if (n < sizeof local) {
        std::memcpy(local, field, n);
        local[n] = 0;
    } else {
        heap.assign(field, n);
        text = heap.c_str();
    }
    auto s = OCUtil::String(text);
    return s ? std::move(*s) : std::string();
}

#define FIELD_TEXT(f) ActionPF::fieldText((f), sizeof(f))

std::string ActionPF::path(const uvetra_moninfo& info) {
    const uint32_t type = uint32_t(info.header.mon_type);
    const uint32_t act = info.header.act;
    switch (type) {
    case MT_execmon:
        switch (act) {
        case EXEC_create:
            return FIELD_TEXT(info.execmon.create.path);
        case EXEC_destroy:
            return FIELD_TEXT(info.execmon.destroy.path);
        case EXEC_mmap:
            return FIELD_TEXT(info.execmon.mmap.path);
        default:
            return {};
        }
    case MT_filemon:
        return FIELD_TEXT(info.filemon.path);
    case MT_procmon:
        return act == PROC_exec ? FIELD_TEXT(info.procmon.exec.path) : std::string();
    case MT_netmon:
        switch (act) {
        case NET_connect:
        case NET_accept:
        case NET_smbconn:
            return endpoint(info.netmon.u.conn.raddr, info.netmon.u.conn.rport);
        case NET_send:
        case NET_recv:
            return endpoint(info.netmon.u.data.raddr, info.netmon.u.data.rport);
        default:
            return {};
        }
    default:
        return {};
    }
}

std::vector<std::string> ActionPF::args(const uvetra_moninfo& info) {
    std::vector<std::string> out;
    const uint32_t type = uint32_t(info.header.mon_type);
    const uint32_t act = info.header.act;
    switch (type) {
    case MT_execmon: {
        const auto& e = info.execmon;
        switch (act) {
        case EXEC_create:
            out.push_back("cmdln:" + FIELD_TEXT(e.create.cmdln));
            break;
        case EXEC_destroy:
            out.push_back("stat:" + std::to_string(e.destroy.stat));
            break;
        case EXEC_mmap:
            out.push_back("prot:" + Util::vmProtText(int32_t(e.mmap.prot)));
            out.push_back("max_prot:" + Util::vmProtText(int32_t(e.mmap.max_prot)));
            out.push_back("flags:" + Util::mmapFlagsText(int32_t(e.mmap.flags)));
            out.push_back(format("file_pos:%016" PRIx64, e.mmap.file_pos));
            break;
        default:
            break;
        }
        break;
    }
    case MT_filemon: {
        const auto& f = info.filemon;
        out.push_back("directory:" + std::to_string(f.directory));
        switch (act) {
        case FILE_touch:
        case FILE_mkdir:
        case FILE_chmod:
            out.push_back(format("mode:%07o", f.u.mode));
            break;
        case FILE_open:
            out.push_back("flags:" + Util::openFlagsText(int32_t(f.u.flags)));
            break;
        case FILE_rename:
            out.push_back("dest_fn:" + FIELD_TEXT(f.u.dest_fn));
            break;
        case FILE_mklink:
            out.push_back("link_fn:" + FIELD_TEXT(f.u.link_fn));
            break;
        case FILE_chown:
            out.push_back(format("uid:%d", int32_t(f.u.owner.uid)));
            out.push_back(format("gid:%d", int32_t(f.u.owner.gid)));
            break;
        case FILE_setatr:
            out.push_back("attr_name:" + FIELD_TEXT(f.u.attr_name));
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
            out.push_back("target_pid:" + std::to_string(p.exec.target_pid));
            out.push_back("cmdln:" + FIELD_TEXT(p.exec.cmdln));
            break;
        case PROC_signal:
            out.push_back("target_pid:" + std::to_string(p.signal.target_pid));
            out.push_back("sig:" + Util::signalName(p.signal.sig));
            break;
        case SYS_kextload:
        case SYS_kextunload:
            out.push_back("kext_id:" + FIELD_TEXT(p.kext.kext_id));
            break;
        case SYS_iokit:
            out.push_back("usrclnt_name:" + FIELD_TEXT(p.iokit.usrclnt_name));
            break;
        case SYS_uipc_bind:
            out.push_back("name:" + FIELD_TEXT(p.uipc_bind.name));
            out.push_back("mode:" + std::to_string(p.uipc_bind.mode));
            break;
        case SYS_uipc_connect:
            out.push_back("name:" + FIELD_TEXT(p.uipc_connect.name));
            out.push_back("domain:" + std::to_string(p.uipc_connect.domain));
            out.push_back("type:" + std::to_string(p.uipc_connect.type));
            out.push_back("protocol:" + std::to_string(p.uipc_connect.protocol));
            break;
        default:
            break;
        }
        break;
    }
    case MT_netmon: {
        const auto& n = info.netmon;
        out.push_back(std::string("tcp:") + truth(n.tcp));
        auto local = [&] {
            return "local:[" + ipAddrText(n.u.conn.laddr) + ":" + std::to_string(n.u.conn.lport) + "]";
        };
        auto remote = [&] {
            return "remote:[" + ipAddrText(n.u.conn.raddr) + ":" + std::to_string(n.u.conn.rport) + "]";
        };
        switch (act) {
        case NET_connect:
        case NET_accept:
            out.push_back(local());
            out.push_back(remote());
            break;
        case NET_listen:
            out.push_back(local());
            break;
        case NET_send:
        case NET_recv:
            out.push_back("remote:[" + ipAddrText(n.u.data.raddr) + ":" + std::to_string(n.u.data.rport) +
                          "]");
            if (n.u.data.payload_len != 0)
                out.push_back(byteSizeText(double(n.u.data.payload_len)));
            break;
        case NET_http:
            out.push_back("cmd:" + FIELD_TEXT(n.u.http.cmd));
            out.push_back("url:" + FIELD_TEXT(n.u.http.url));
            break;
        case NET_dnsreq:
            out.push_back("domain:" + FIELD_TEXT(n.u.dnsreq.domain));
            out.push_back("query_type:" + std::to_string(n.u.dnsreq.query_type));
            out.push_back("query_class:" + std::to_string(n.u.dnsreq.query_class));
            break;
        case NET_smbconn:
            out.push_back(local());
            out.push_back(remote());
            out.push_back(std::string("outbound:") + truth(n.u.smbconn.outbound));
            out.push_back("uri:" + FIELD_TEXT(n.u.smbconn.uri));
            break;
        default:
            break;
        }
        break;
    }
    default:
        break;
    }
    return out;
}
