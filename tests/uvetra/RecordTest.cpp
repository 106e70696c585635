// Event records: layout constants, the record builder and the event tables.

#include "EventTables.h"
#include "MsgHead.h"
#include "Tralloc.h"
#include "uvetra.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The tests build event records with alloc_fill_infobuf() and check where each value lands, then
// check the constant event tables. Block takes over the allocated message head and frees it at the
// end of its scope, and it shows the record both as a structure and as raw bytes. Fixed byte
// offsets are used beside the named fields so that a shifted layout is noticed even if the code
// still compiles. The values after the pid depend on class and type, so a new case has to follow
// the order and widths used here for its type.
struct Block {
    explicit Block(uvetra_msghead* h) : head(h) {}
    ~Block() { tralloc_free(head); }
    uvetra_msghead* head;
    uvetra_moninfo* rec() const { return msghead_record(head); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(rec()); }
};

TEST(RecordLayout, ClassSizesAndBlockSizes) {
    EXPECT_EQ(sizeof(uvetra_moninfo), 2128u);
    EXPECT_EQ(uvetra_moninfo_size(MT_execmon), 2128u);
    EXPECT_EQ(uvetra_moninfo_size(MT_procmon), 2128u);
    EXPECT_EQ(uvetra_moninfo_size(MT_netmon), size_t(UVETRA_NETMON_RECORD_SIZE));
    // There is no class 4, which shows as a size of 0 rather than an error.
    EXPECT_EQ(uvetra_moninfo_size(4), 0u);
    // A block is a 64-byte head followed by the record: 64 + 2128 = 2192.
    EXPECT_EQ(msghead_block_size(MT_filemon), 2192u);
    EXPECT_EQ(msghead_block_size(MT_netmon), 64u + UVETRA_NETMON_RECORD_SIZE);
}

TEST(RecordBuilder, HeaderAndExecCreate) {
    timespec before{};
    // Taken before the record is built, so the time in its header cannot be earlier.
    clock_gettime(CLOCK_REALTIME, &before);
    std::string path = "/usr/bin/true", cmd = "true --x";
    Block b(alloc_fill_infobuf(MT_execmon, EXEC_create, 4242, 77, path.c_str(), uint64_t(path.size()),
                               cmd.c_str(), uint64_t(cmd.size())));
    ASSERT_NE(b.head, nullptr);
    // A fresh block is neither held nor addressed to a particular client.
    EXPECT_EQ(b.head->held, 0);
    EXPECT_EQ(b.head->target, nullptr);
    const uvetra_moninfo* r = b.rec();
    EXPECT_EQ(r->header.mon_type, MT_execmon);
    EXPECT_EQ(r->header.act, unsigned(EXEC_create));
    EXPECT_EQ(r->header.pid, 4242);
    EXPECT_GE(r->header.time.tv_sec, before.tv_sec);
    EXPECT_EQ(r->header.notify_only, 0);
    EXPECT_EQ(r->header.policy_handle, 0u);
    int32_t ppid;
    std::memcpy(&ppid, b.bytes() + 72, 4);
    EXPECT_EQ(ppid, 77);
    EXPECT_STREQ(reinterpret_cast<const char*>(b.bytes() + 76), "/usr/bin/true");
    EXPECT_STREQ(reinterpret_cast<const char*>(b.bytes() + 1100), "true --x");
}

TEST(RecordBuilder, TextsAreCutAtFieldSizeMinusOne) {
    // The path field has 1024 bytes and the last is kept for the NUL. 1023 characters therefore
    // fit whole, while 1024 and 5000 are both cut to 1023.
    struct Case {
        size_t len;
        size_t stored;
    } cases[] = {{1023, 1023}, {1024, 1023}, {5000, 1023}, {1, 1}};
    for (const Case& c : cases) {
        std::string path(c.len, 'p');
        Block b(alloc_fill_infobuf(MT_execmon, EXEC_destroy, 1, path.c_str(), uint64_t(path.size()), 9));
        ASSERT_NE(b.head, nullptr);
        // Bounding the search by the field size makes a missing terminator show up as 1024 instead
        // of reading on into other memory.
        EXPECT_EQ(strnlen(b.rec()->execmon.destroy.path, 1024), c.stored) << c.len;
        EXPECT_EQ(b.rec()->execmon.destroy.stat, 9);
    }
    // A character that would not fit whole is left out, not cut in two (bytes that are no character
    // at all are cut as they come, at most three left out).
    struct Utf8Case {
        size_t ascii;
        const char* tail;
        size_t stored;
    } utf8Cases[] = {{1021, "中", 1021}, {1020, "中", 1023}, {1022, "é", 1022}, {1021, "é", 1023},
                     {1020, "😀", 1020}, {1019, "😀", 1023}, {1019, "\x80\x80\x80\x80\x80\x80", 1020}};
    // After 1021 letters a three-byte character would end at 1024, one byte too far, so 1021
    // remain; after 1020 it ends at 1023 and fits. In the last case the cut falls among bytes that
    // start no character, and stepping back three from 1023 gives 1020.
    for (const Utf8Case& c : utf8Cases) {
        // The added "tail" makes each text longer than the field, so a cut is always needed.
        std::string path = std::string(c.ascii, 'p') + c.tail + "tail";
        Block b(alloc_fill_infobuf(MT_execmon, EXEC_destroy, 1, path.c_str(), uint64_t(path.size()), 9));
        ASSERT_NE(b.head, nullptr);
        EXPECT_EQ(strnlen(b.rec()->execmon.destroy.path, 1024), c.stored) << c.ascii << c.tail;
    }
    // 255 for the identifier fields, 127 for attribute names.
    std::string id(300, 'k');
    Block k(alloc_fill_infobuf(MT_procmon, SYS_kextload, 1, id.c_str(), uint64_t(id.size())));
    EXPECT_EQ(strlen(k.rec()->procmon.kext.kext_id), 255u);
    std::string dir = "/d", attr(200, 'a');
    Block a(alloc_fill_infobuf(MT_filemon, FILE_setatr, 1, int64_t(0), dir.c_str(), uint64_t(dir.size()),
                               attr.c_str(), uint64_t(attr.size())));
    EXPECT_EQ(strlen(a.rec()->filemon.u.attr_name), 127u);
}

TEST(RecordBuilder, TextNotCopiedWithoutLengthOrPointerAndStopsAtNul) {
    const char* text = "/etc/passwd";
    // A length of 0 wins over a valid pointer, and the directory value before the text is stored
    // all the same.
    Block zero(alloc_fill_infobuf(MT_filemon, FILE_readdir, 1, int64_t(1), text, uint64_t(0)));
    EXPECT_STREQ(zero.rec()->filemon.path, "");
    EXPECT_EQ(zero.rec()->filemon.directory, 1);
    // Only the low 32 bits of a length count.
    Block high(alloc_fill_infobuf(MT_filemon, FILE_readdir, 1, int64_t(1), text, uint64_t(1) << 32));
    // 1 << 32 has nothing in its low 32 bits, so it counts as a length of 0.
    EXPECT_STREQ(high.rec()->filemon.path, "");
    Block null(alloc_fill_infobuf(MT_filemon, FILE_readdir, 1, int64_t(1), static_cast<const char*>(nullptr),
                                  uint64_t(5)));
    EXPECT_STREQ(null.rec()->filemon.path, "");
    // The length covers all five bytes, but copying ends at the NUL after "ab".
    Block nul(alloc_fill_infobuf(MT_filemon, FILE_readdir, 1, int64_t(1), "ab\0cd", uint64_t(5)));
    EXPECT_STREQ(nul.rec()->filemon.path, "ab");
}

TEST(RecordBuilder, FileVariantsPlaceTheirValues) {
    const char* p = "/tmp/a";
    const char* q = "/tmp/b";
    Block open(alloc_fill_infobuf(MT_filemon, FILE_open, 3, int64_t(0), p, uint64_t(6), 0x602));
    EXPECT_EQ(open.rec()->filemon.u.flags, 0x602u);
    Block ren(alloc_fill_infobuf(MT_filemon, FILE_rename, 3, int64_t(1), p, uint64_t(6), q, uint64_t(6)));
    EXPECT_EQ(ren.rec()->filemon.directory, 1);
    // The values of a type begin at 1104. A second path of 1024 bytes fills the record exactly, as
    // 1104 + 1024 = 2128.
    EXPECT_STREQ(reinterpret_cast<const char*>(ren.bytes() + 1104), "/tmp/b");
    Block own(alloc_fill_infobuf(MT_filemon, FILE_chown, 3, int64_t(0), p, uint64_t(6), 501, 20));
    uint32_t ids[2];
    // Both ids are 32 bits wide and lie side by side from the same offset where other types keep a
    // path or flags.
    std::memcpy(ids, own.bytes() + 1104, 8);
    EXPECT_EQ(ids[0], 501u);
    EXPECT_EQ(ids[1], 20u);
    // Types without values of their own carry only directory and path.
    Block sec(alloc_fill_infobuf(MT_filemon, FILE_setsec, 3, int64_t(0), p, uint64_t(6)));
    EXPECT_STREQ(sec.rec()->filemon.path, "/tmp/a");
    // Bytes that a type does not use must be zero up to the end of the record, so no leftover
    // memory is handed to a client.
    for (size_t i = 1104; i < 2128; ++i)
        ASSERT_EQ(sec.bytes()[i], 0) << i;
}

TEST(RecordBuilder, ProcessVariants) {
    // The two pids differ so that mixing up the acting process and its target would be noticed.
    Block exec(
        alloc_fill_infobuf(MT_procmon, PROC_exec, 10, 11, "/bin/sh", uint64_t(7), "sh -c", uint64_t(5)));
    EXPECT_EQ(exec.rec()->header.pid, 10);
    EXPECT_EQ(exec.rec()->procmon.exec.target_pid, 11);
    EXPECT_STREQ(exec.rec()->procmon.exec.cmdln, "sh -c");
    Block sig(alloc_fill_infobuf(MT_procmon, PROC_signal, 10, 12, 15));
    EXPECT_EQ(sig.rec()->procmon.signal.target_pid, 12);
    EXPECT_EQ(sig.rec()->procmon.signal.sig, 15);
    Block conn(alloc_fill_infobuf(MT_procmon, SYS_uipc_connect, 10, "/var/run/s", uint64_t(10), 1, 2, 0));
    EXPECT_STREQ(conn.rec()->procmon.uipc_connect.name, "/var/run/s");
    EXPECT_EQ(conn.rec()->procmon.uipc_connect.domain, 1);
    EXPECT_EQ(conn.rec()->procmon.uipc_connect.type, 2);
}

TEST(RecordBuilder, NetworkRecordsKeepToTheirClassSize) {
    // Both addresses start out zeroed because raddr is compared byte by byte below, including the
    // bytes its address kind leaves unused.
    ip_addr local{}, remote{};
    local.type = 0;
    local.u.ipv4[0] = 10;
    remote.type = 1;
    remote.u.ipv6.addr[15] = 1;
    std::string data(10000, 'x');
    Block send(alloc_fill_infobuf(MT_netmon, NET_send, 5, int64_t(1), &remote, 443, data.data(),
                                  uint64_t(data.size())));
    ASSERT_NE(send.head, nullptr);
    const uvetra_moninfo_netmon& n = send.rec()->netmon;
    EXPECT_EQ(n.tcp, 1);
    EXPECT_EQ(n.u.data.rport, 443);
    // The full length given is reported, whatever part of the data the payload field holds.
    EXPECT_EQ(n.u.data.payload_len, 10000u);
    EXPECT_EQ(n.u.data.payload[255], 'x');
    EXPECT_EQ(std::memcmp(&n.u.data.raddr, &remote, sizeof remote), 0);
    // Local and remote ends have different addresses and ports, so swapping the two sides would
    // fail.
    Block conn(alloc_fill_infobuf(MT_netmon, NET_accept, 5, int64_t(0), &local, 5353, &remote, 53));
    EXPECT_EQ(conn.rec()->netmon.tcp, 0);
    EXPECT_EQ(conn.rec()->netmon.u.conn.lport, 5353);
    EXPECT_EQ(conn.rec()->netmon.u.conn.rport, 53);
    EXPECT_EQ(conn.rec()->netmon.u.conn.laddr.u.ipv4[0], 10);
    // The class-3 block ends with the record's class size (ASan catches any write beyond it).
    EXPECT_EQ(alloc_fill_infobuf(4, 0, 1), nullptr);
    // A type number outside the class yields null just as an unknown class does, so callers have
    // to check the result.
    EXPECT_EQ(alloc_fill_infobuf(MT_filemon, 32, 1), nullptr);
}

TEST(EventTables, FlagsCountsAndEndpointSecurityMap) {
    EXPECT_EQ(evtdsc_table[MT_execmon][EXEC_create].flags, 7u);
    EXPECT_EQ(evtdsc_table[MT_filemon][FILE_open].flags, 3u);
    EXPECT_EQ(evtdsc_table[MT_filemon][FILE_readdir].flags, 3u);
    EXPECT_EQ(evtdsc_table[MT_procmon][SYS_iokit].flags, 6u);
    EXPECT_EQ(evtdsc_table[MT_netmon][NET_send].flags, 0u);
    // An unused type number inside the table has no flags set.
    EXPECT_EQ(evtdsc_table[MT_filemon][14].flags, 0u);
    const int32_t* setsec = es_evtype_map[MT_filemon][FILE_setsec];
    // Each row is read as six entries, and both their values and their positions matter.
    EXPECT_EQ(std::vector<int32_t>(setsec, setsec + 6), (std::vector<int32_t>{45, 47, 88, 26, 28, 88}));
    const int32_t* destroy = es_evtype_map[MT_execmon][EXEC_destroy];
    EXPECT_EQ(destroy[0], 88);
    EXPECT_EQ(destroy[3], 15);
    // A type without any mapping has a row of six zeros.
    const int32_t* none = es_evtype_map[MT_procmon][7];
    EXPECT_EQ(std::vector<int32_t>(none, none + 6), std::vector<int32_t>(6, 0));
}

} // namespace
