// The event catalogue, the target text and the argument list of records.

#include <gtest/gtest.h>

#include <functional>

#include "ActionPF.h"
#include "Fixtures.h"

using fixture::put;
using fixture::record;
using Strings = std::vector<std::string>;

// Checks the catalogue in both directions: type and act lead to a name and a title, and the name
// leads back to the same pair through actNameDic.
TEST(EventCatalogue, NamesTitlesAndTypesOfEveryAction) {
    struct Row {
        uint32_t type, act;
        const char* name;
        const char* title;
    };
    const Row rows[] = {
        {0, 0, "EXEC_create", "进程启动"},
        {0, 1, "EXEC_destroy", "进程退出"},
        {0, 2, "EXEC_mmap", "内存映射"},
        {1, 0, "FILE_touch", "创建文件"},
        {1, 1, "FILE_mkdir", "创建文件夹"},
        {1, 2, "FILE_open", "打开文件"},
        {1, 3, "FILE_modified", "文件被修改"},
        {1, 4, "FILE_readdir", "遍历目录"},
        {1, 5, "FILE_remove", "删除文件"},
        {1, 6, "FILE_rmdir", "删除文件夹"},
        {1, 7, "FILE_rename", "重命名文件"},
        {1, 8, "FILE_truncate", "截断文件"},
        {1, 9, "FILE_mklink", "建立文件硬链接"},
        {1, 10, "FILE_chmod", "设置文件属性"},
        {1, 11, "FILE_chown", "设置文件所有者属性"},
        {1, 12, "FILE_setatr", "设置文件属性"},
        {1, 13, "FILE_setsec", "设置文件安全信息"},
        {2, 0, "PROC_exec", "创建进程"},
        {2, 1, "PROC_signal", "进程信号"},
        {2, 2, "SYS_kextload", "内核加载"},
        {2, 3, "SYS_kextunload", "内核卸载"},
        {2, 4, "SYS_iokit", "IOKit"},
        {2, 5, "SYS_uipc_bind", "UIPC绑定"},
        {2, 6, "SYS_uipc_connect", "UIPC连接"},
        {3, 0, "NET_connect", "网络连接"},
        {3, 1, "NET_listen", "监听端口"},
        {3, 2, "NET_accept", "接受网络连接"},
        {3, 3, "NET_send", "发送数据"},
        {3, 4, "NET_recv", "接收数据包"},
        {3, 5, "NET_http", "HTTP请求"},
        {3, 6, "NET_dnsreq", "DNS请求"},
        {3, 7, "NET_smbconn", "SMB连接目录"},
    };
    auto& pf = ActionPF::shared();
    // The rows number 3 + 14 + 7 + 8 = 32 for types 0 to 3. Comparing the size as well catches a
    // catalogue entry that no row mentions; a new action needs a row here and a new total.
    EXPECT_EQ(pf.actNameDic.size(), 32u);
    EXPECT_EQ(pf.actDic.size(), 4u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ActionPF::actionName(r.type, r.act), r.name);
        EXPECT_EQ(ActionPF::actionDescription(r.type, r.act), r.title);
        // Stops the test here if the name is missing, since at() on the next line would throw.
        ASSERT_EQ(pf.actNameDic.count(r.name), 1u);
        EXPECT_EQ(pf.actNameDic.at(r.name), std::make_pair(r.type, r.act));
    }
    // Type 4 has a name although the catalogue has no action for it; 5, the first number past it,
    // gives an empty string.
    const std::pair<uint32_t, const char*> types[] = {{0, "MT_execmon"}, {1, "MT_filemon"}, {2, "MT_procmon"},
                                                      {3, "MT_netmon"},  {4, "MT_maximum"}, {5, ""}};
    for (auto [t, name] : types)
        EXPECT_EQ(ActionPF::monitorTypeName(t), name) << t;
}

TEST(EventCatalogue, MissesPrintOnceForNamesAndStaySilentForTitles) {
    // The pairs are one past the last act of type 1 (13), one past the last of type 3 (7), and a
    // type without actions.
    for (auto [t, a] : {std::pair<uint32_t, uint32_t>{1, 14}, {3, 8}, {4, 0}}) {
        // Captured anew for each lookup, so the exact comparison proves one message per miss; a
        // lookup that printed twice would fail.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ActionPF::actionName(t, a), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: action name not found\n");
    }
    struct Row {
        uint32_t type, act;
        const char* title;
    };
    // Type 0 has a fallback title for an act it doesn't know, whether just past the end (3) or far
    // off (200). The other types give an empty title.
    const Row titles[] = {{0, 3, "执行监控"}, {0, 200, "执行监控"}, {1, 14, ""},
                          {2, 7, ""},         {3, 8, ""},           {5, 0, ""}};
    // One capture spans all the title lookups, so a single printed byte from any of them fails the
    // test.
    testing::internal::CaptureStdout();
    for (const auto& r : titles)
        EXPECT_EQ(ActionPF::actionDescription(r.type, r.act), r.title);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

namespace {
// One record and the text expected from it. The fill function receives a zeroed record whose type
// and act are already set, so it writes only the fields that matter to the case.
struct PathCase {
    const char* what;
    std::function<void(uvetra_moninfo&)> fill;
    uint32_t type, act;
    std::string text;
};
} // namespace

// Runs ActionPF::path over each kind of record. Exec, file and process-creation records give a
// path, connections and data transfers give the remote address with its port, and the rest give an
// empty string.
TEST(EventTargetText, OneTextPerKindOfRecord) {
    const std::string decoy = "/decoy";
    std::string full(1024, 'a'); // a path field without a NUL
    // Several cases fill a name that must not come out: kextload, uipc bind, http and dns stay
    // empty. An unknown act matters for type 0, where act 3 gives nothing, but not for type 1,
    // where act 99 still gives the path. A path that is not valid UTF-8 gives an empty text, not
    // its readable part.
    const PathCase cases[] = {
        {"exec create", [](auto& r) { put(r.execmon.create.path, "/bin/ls"); }, 0, 0, "/bin/ls"},
        {"exec destroy reads 72", [](auto& r) { put(r.execmon.destroy.path, "/bin/gone"); }, 0, 1,
         "/bin/gone"},
        {"exec mmap reads 96", [](auto& r) { put(r.execmon.mmap.path, "/lib/x.so"); }, 0, 2, "/lib/x.so"},
        {"exec other", [](auto& r) { put(r.execmon.create.path, "/bin/ls"); }, 0, 3, ""},
        {"file", [](auto& r) { put(r.filemon.path, "/etc/hosts"); }, 1, 2, "/etc/hosts"},
        {"file unknown act", [](auto& r) { put(r.filemon.path, "/tmp/x"); }, 1, 99, "/tmp/x"},
        {"proc exec", [](auto& r) { put(r.procmon.exec.path, "/usr/bin/env"); }, 2, 0, "/usr/bin/env"},
        {"signal", [](auto& r) { r.procmon.signal.target_pid = 5; }, 2, 1, ""},
        {"kextload", [](auto& r) { put(r.procmon.kext.kext_id, "com.x"); }, 2, 2, ""},
        {"uipc bind", [](auto& r) { put(r.procmon.uipc_bind.name, "/run/s"); }, 2, 5, ""},
        {"connect v4",
         [](auto& r) {
             // The local side gets a different address and port, so a mix-up of the two ends would
             // show in the text.
             r.netmon.u.conn.laddr = fixture::v4("10.0.0.1");
             r.netmon.u.conn.lport = 1;
             r.netmon.u.conn.raddr = fixture::v4("192.0.2.7");
             r.netmon.u.conn.rport = 443;
         },
         3, 0, "192.0.2.7:443"},
        {"send v6 reads 72/96",
         [](auto& r) {
             // An IPv6 address is put in square brackets, which keeps its own colons apart from
             // the one before the port.
             r.netmon.u.data.raddr = fixture::v6("2001:db8::1");
             r.netmon.u.data.rport = 53;
         },
         3, 3, "[2001:db8::1]:53"},
        {"smb",
         [](auto& r) {
             // SMB records hold their remote end in a structure of their own, so this case covers
             // a separate read from the conn and data ones.
             r.netmon.u.smbconn.raddr = fixture::v4("198.51.100.1");
             r.netmon.u.smbconn.rport = 445;
         },
         3, 7, "198.51.100.1:445"},
        {"type 2 counts as v4",
         [](auto& r) {
             r.netmon.u.conn.raddr = fixture::v4("192.0.2.9");
             // Must follow the assignment of raddr, because v4() sets the type to 0 and would undo
             // it. Only type 1 is used for IPv6 here; 2 is expected to print like 0.
             r.netmon.u.conn.raddr.type = 2;
             // The highest 16-bit port, which would print as -1 if it were read as signed.
             r.netmon.u.conn.rport = 65535;
         },
         3, 2, "192.0.2.9:65535"},
        {"port 0", [](auto& r) { r.netmon.u.data.raddr = fixture::v4("192.0.2.1"); }, 3, 4, "192.0.2.1:0"},
        {"listen", [](auto& r) { r.netmon.u.listen.laddr = fixture::v4("10.0.0.1"); }, 3, 1, ""},
        {"http", [](auto& r) { put(r.netmon.u.http.url, "http://x"); }, 3, 5, ""},
        {"dns", [](auto& r) { put(r.netmon.u.dnsreq.domain, "x.org"); }, 3, 6, ""},
        {"type 4", [](auto& r) { put(r.filemon.path, "/x"); }, 4, 0, ""},
        {"type max", [](auto& r) { put(r.filemon.path, "/x"); }, 0xffffffffu, 0, ""},
        {"not utf-8", [](auto& r) { put(r.filemon.path, "/bad\xff\xfe"); }, 1, 0, ""},
        {"empty", [](auto&) {}, 1, 0, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh zeroed record, so nothing carries over from the case
        // before and unset fields read as zero or empty text.
        auto r = record(c.type, c.act);
        c.fill(r);
        EXPECT_EQ(ActionPF::path(r), c.text) << c.what;
    }
}

// Text fields may be filled to the last byte with no NUL, so their length has to be bounded by the
// field size and not by a search for the end.
TEST(EventTargetText, AFullFieldIsReadToItsEndAndNoFurther) {
    auto r = record(1, 0);
    std::memset(r.filemon.path, 'p', sizeof r.filemon.path);
    // The bytes after the field are text too: a reader that trusts a NUL would take them.
    std::memset(reinterpret_cast<char*>(&r) + 80 + 1024, 'q', 64);
    // The 'q' bytes start at 80 + 1024 = 1104, right behind the path. A reader that ran on would
    // return more than 1024 characters.
    EXPECT_EQ(ActionPF::path(r), std::string(1024, 'p'));

    auto e = record(0, 0);
    std::memset(e.execmon.create.path, 'x', sizeof e.execmon.create.path);
    // Written after the path is filled, so that cmdln holds text which must stay out of the
    // result.
    put(e.execmon.create.cmdln, "next field");
    EXPECT_EQ(ActionPF::path(e), std::string(1024, 'x'));
}

namespace {
// Like PathCase, but the expected value is a list, compared whole: the number of items, their
// order and their exact text all count.
struct ArgsCase {
    const char* what;
    uint32_t type, act;
    std::function<void(uvetra_moninfo&)> fill;
    Strings items;
};
} // namespace

// Runs ActionPF::args over each kind of record, where most items are a key, a colon and a value.
// File records start with the directory item and network records with the tcp item, even for an
// unknown act; exec and process records with an unknown act give an empty list, as do types from 4
// up.
TEST(EventArgumentList, ItemsOfEveryKindOfRecord) {
    const ArgsCase cases[] = {
        {"exec create",
         0,
         0,
         [](auto& r) {
             put(r.execmon.create.cmdln, "ls -l /");
             // Set to show that it is left out: the list holds the command line alone.
             r.execmon.create.ppid = 9;
         },
         {"cmdln:ls -l /"}},
        {"exec destroy", 0, 1, [](auto& r) { r.execmon.destroy.stat = -1; }, {"stat:-1"}},
        {"exec mmap",
         0,
         2,
         [](auto& r) {
             // Names for combined values follow those of the single bits. Here 3 is read (1) plus
             // write (2), which also yields VM_PROT_DEFAULT; in max_prot, 7 adds execute (4) and
             // with it VM_PROT_EXECUTE_ONLY. Zero has a name of its own, as the next case shows.
             r.execmon.mmap.prot = 3;
             r.execmon.mmap.max_prot = 7;
             r.execmon.mmap.flags = 2;
             // Printed as 16 hexadecimal digits with leading zeros: 16384 is 0x4000, hence
             // 0000000000004000.
             r.execmon.mmap.file_pos = 16384;
         },
         {"prot:VM_PROT_READ|VM_PROT_WRITE|VM_PROT_DEFAULT",
          "max_prot:VM_PROT_READ|VM_PROT_WRITE|VM_PROT_EXECUTE|VM_PROT_DEFAULT|VM_PROT_EXECUTE_ONLY",
          "flags:MAP_PRIVATE", "file_pos:0000000000004000"}},
        {"exec mmap zero",
         0,
         2,
         [](auto&) {},
         {"prot:VM_PROT_NONE", "max_prot:VM_PROT_NONE", "flags:MAP_FILE", "file_pos:0000000000000000"}},
        {"exec other", 0, 3, [](auto&) {}, {}},
        {"chmod", 1, 10, [](auto& r) { r.filemon.u.mode = 0644; }, {"directory:0", "mode:0000644"}},
        {"mkdir of a directory",
         1,
         1,
         [](auto& r) {
             r.filemon.directory = 1;
             // Modes are printed in octal, padded to seven digits, so 0755 becomes 0000755. File
             // type bits are kept, as the touch case shows with 0100600.
             r.filemon.u.mode = 0755;
         },
         {"directory:1", "mode:0000755"}},
        {"touch", 1, 0, [](auto& r) { r.filemon.u.mode = 0100600; }, {"directory:0", "mode:0100600"}},
        {"open rw", 1, 2, [](auto& r) { r.filemon.u.flags = 3; }, {"directory:0", "flags:FREAD|FWRITE"}},
        {"open none", 1, 2, [](auto&) {}, {"directory:0", "flags:0"}},
        {"rename",
         1,
         7,
         [](auto& r) { put(r.filemon.u.dest_fn, "/tmp/b"); },
         {"directory:0", "dest_fn:/tmp/b"}},
        {"mklink",
         1,
         9,
         [](auto& r) { put(r.filemon.u.link_fn, "/tmp/l"); },
         {"directory:0", "link_fn:/tmp/l"}},
        {"chown",
         1,
         11,
         [](auto& r) {
             r.filemon.u.owner.uid = 0;
             // Owner ids are printed as signed 32-bit numbers: 4294967294 is 2^32 - 2 and comes
             // out as -2.
             r.filemon.u.owner.gid = 4294967294u;
         },
         {"directory:0", "uid:0", "gid:-2"}},
        {"setatr",
         1,
         12,
         [](auto& r) { put(r.filemon.u.attr_name, "user.x"); },
         {"directory:0", "attr_name:user.x"}},
        {"file no items", 1, 3, [](auto&) {}, {"directory:0"}},
        {"file setsec", 1, 13, [](auto&) {}, {"directory:0"}},
        {"file unknown", 1, 99, [](auto&) {}, {"directory:0"}},
        {"proc exec",
         2,
         0,
         [](auto& r) {
             r.procmon.exec.target_pid = 77;
             put(r.procmon.exec.cmdln, "sh -c x");
         },
         {"target_pid:77", "cmdln:sh -c x"}},
        {"signal",
         2,
         1,
         [](auto& r) {
             r.procmon.signal.target_pid = 812;
             // Signal numbers become names where there is one. The two cases after this pin the
             // upper edge: 32 gives NSIG, and 40 falls back to the plain number.
             r.procmon.signal.sig = 15;
         },
         {"target_pid:812", "sig:SIGTERM"}},
        {"signal 32", 2, 1, [](auto& r) { r.procmon.signal.sig = 32; }, {"target_pid:0", "sig:NSIG"}},
        {"signal 40", 2, 1, [](auto& r) { r.procmon.signal.sig = 40; }, {"target_pid:0", "sig:40"}},
        {"kextunload", 2, 3, [](auto& r) { put(r.procmon.kext.kext_id, "com.x.k"); }, {"kext_id:com.x.k"}},
        {"iokit",
         2,
         4,
         [](auto& r) { put(r.procmon.iokit.usrclnt_name, "IOHIDClient"); },
         {"usrclnt_name:IOHIDClient"}},
        {"uipc bind",
         2,
         5,
         [](auto& r) {
             put(r.procmon.uipc_bind.name, "/run/s");
             // Unlike a file's mode, this one is printed in decimal, so 420 stays 420 and is not
             // turned into octal 0644.
             r.procmon.uipc_bind.mode = 420;
         },
         {"name:/run/s", "mode:420"}},
        {"uipc connect",
         2,
         6,
         [](auto& r) {
             put(r.procmon.uipc_connect.name, "/run/t");
             r.procmon.uipc_connect.domain = 1;
             r.procmon.uipc_connect.type = 2;
             // A negative value checks that the protocol is printed as signed.
             r.procmon.uipc_connect.protocol = -3;
         },
         {"name:/run/t", "domain:1", "type:2", "protocol:-3"}},
        {"proc other", 2, 7, [](auto&) {}, {}},
        {"connect",
         3,
         0,
         [](auto& r) {
             r.netmon.tcp = 1;
             r.netmon.u.conn.laddr = fixture::v4("192.0.2.7");
             r.netmon.u.conn.lport = 612;
             r.netmon.u.conn.raddr = fixture::v4("198.51.100.1");
             r.netmon.u.conn.rport = 443;
         },
         {"tcp:true", "local:[192.0.2.7:612]", "remote:[198.51.100.1:443]"}},
        {"accept v6",
         3,
         2,
         [](auto& r) {
             // The two ends have different address families, so each must be formatted by its own
             // type. The IPv6 end gets two pairs of brackets, one from the address and one around
             // the whole value.
             r.netmon.tcp = 1;
             r.netmon.u.conn.laddr = fixture::v6("2001:db8::1");
             r.netmon.u.conn.lport = 612;
             r.netmon.u.conn.raddr = fixture::v4("198.51.100.1");
             r.netmon.u.conn.rport = 443;
         },
         {"tcp:true", "local:[[2001:db8::1]:612]", "remote:[198.51.100.1:443]"}},
        {"listen udp",
         3,
         1,
         [](auto& r) {
             // A listening socket has only a local end, so no remote item is expected. The tcp
             // field stays zero and prints as false.
             r.netmon.u.listen.laddr = fixture::v4("0.0.0.0");
             r.netmon.u.listen.lport = 53;
         },
         {"tcp:false", "local:[0.0.0.0:53]"}},
        {"send empty",
         3,
         3,
         [](auto& r) {
             // The payload length stays zero, which leaves out the size item. In the next two
             // cases it appears without a key: 300 prints as bytes, and 1536 / 1024 = 1.5 prints
             // as 1.50k.
             r.netmon.u.data.raddr = fixture::v4("192.0.2.1");
             r.netmon.u.data.rport = 9;
         },
         {"tcp:false", "remote:[192.0.2.1:9]"}},
        {"send 300",
         3,
         3,
         [](auto& r) { r.netmon.u.data.payload_len = 300; },
         {"tcp:false", "remote:[0.0.0.0:0]", "300byte"}},
        {"recv 1536",
         3,
         4,
         [](auto& r) { r.netmon.u.data.payload_len = 1536; },
         {"tcp:false", "remote:[0.0.0.0:0]", "1.50k"}},
        {"http",
         3,
         5,
         [](auto& r) {
             put(r.netmon.u.http.cmd, "GET");
             put(r.netmon.u.http.url, "http://x/");
         },
         {"tcp:false", "cmd:GET", "url:http://x/"}},
        {"dns",
         3,
         6,
         [](auto& r) {
             put(r.netmon.u.dnsreq.domain, "example.org");
             // Query type and class stay plain numbers; 28 is not translated to a record type
             // name.
             r.netmon.u.dnsreq.query_type = 28;
             r.netmon.u.dnsreq.query_class = 1;
         },
         {"tcp:false", "domain:example.org", "query_type:28", "query_class:1"}},
        {"smb",
         3,
         7,
         [](auto& r) {
             r.netmon.tcp = 1;
             r.netmon.u.smbconn.laddr = fixture::v4("10.0.0.2");
             r.netmon.u.smbconn.lport = 50000;
             r.netmon.u.smbconn.raddr = fixture::v4("10.0.0.3");
             r.netmon.u.smbconn.rport = 445;
             // Printed as true or false like the tcp flag, not as 0 or 1 like the directory flag.
             r.netmon.u.smbconn.outbound = 1;
             put(r.netmon.u.smbconn.uri, "smb://server/share");
         },
         {"tcp:true", "local:[10.0.0.2:50000]", "remote:[10.0.0.3:445]", "outbound:true",
          "uri:smb://server/share"}},
        {"net unknown", 3, 8, [](auto&) {}, {"tcp:false"}},
        {"type 4", 4, 0, [](auto&) {}, {}},
        {"type max", 0xffffffffu, 0, [](auto&) {}, {}},
        {"bad utf-8 gives the key alone",
         0,
         0,
         [](auto& r) { put(r.execmon.create.cmdln, "\xc3\x28"); },
         {"cmdln:"}},
    };
    for (const auto& c : cases) {
        auto r = record(c.type, c.act);
        c.fill(r);
        // The last case holds 0xC3, which opens a two-byte UTF-8 sequence, followed by 0x28, which
        // can't continue it. The value is dropped but its key stays, so the item keeps its place
        // in the list.
        EXPECT_EQ(ActionPF::args(r), c.items) << c.what;
    }
}

TEST(EventArgumentList, TopBitFlagWordsAndFullFieldsAreFormatted) {
    auto o = record(1, 2);
    // The top bit has no name and must not disturb the others: the low bits are 3, so the text is
    // the same as for plain 3.
    o.filemon.u.flags = 0x80000003u;
    EXPECT_EQ(ActionPF::args(o), (Strings{"directory:0", "flags:FREAD|FWRITE"}));
    auto m = record(0, 2);
    // Only the top bit is set, and the result is the text for zero.
    m.execmon.mmap.prot = 0x80000000u;
    // With all 32 bits set, the value must still yield an item, which the count of four below
    // covers; its text is not compared.
    m.execmon.mmap.max_prot = 0xffffffffu;
    m.execmon.mmap.flags = 0x80000001u;
    auto items = ActionPF::args(m);
    // Checked before indexing, since a shorter list would make the accesses below run past its
    // end.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], "prot:VM_PROT_NONE");
    EXPECT_EQ(items[2], "flags:MAP_SHARED");

    // Fields filled to their last byte: exactly their bytes, nothing of the next field.
    auto h = record(3, 5);
    // Fills all 16 bytes of the command without a NUL. The one-letter url set next would show up
    // behind the C's if the read went too far.
    std::memset(h.netmon.u.http.cmd, 'C', sizeof h.netmon.u.http.cmd);
    put(h.netmon.u.http.url, "U");
    EXPECT_EQ(ActionPF::args(h), (Strings{"tcp:false", "cmd:" + std::string(16, 'C'), "url:U"}));
    auto s = record(3, 7);
    std::memset(s.netmon.u.smbconn.uri, 'u', sizeof s.netmon.u.smbconn.uri);
    auto smb = ActionPF::args(s);
    // The five items are tcp, local, remote, outbound and uri, so the uri is at index 4.
    ASSERT_EQ(smb.size(), 5u);
    EXPECT_EQ(smb[4], "uri:" + std::string(512, 'u'));
    auto a = record(1, 12);
    std::memset(a.filemon.u.attr_name, 'n', sizeof a.filemon.u.attr_name);
    // The attribute name starts at byte 1104, right behind the path, and is 128 bytes long, so the
    // 'z' bytes begin at 1232, the first byte that must not be read.
    std::memset(reinterpret_cast<char*>(&a) + 1104 + 128, 'z', 32);
    EXPECT_EQ(ActionPF::args(a), (Strings{"directory:0", "attr_name:" + std::string(128, 'n')}));
}
