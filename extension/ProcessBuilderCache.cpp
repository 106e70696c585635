// The records of the listings. Every field of a record that the app shows is what /proc says of the process
// as the record is built: the stat, status, command line, io and descriptors of the process and the targets
// of its links are read at every record, whether the process ran since the last one or not (another process
// may change its parent, state and resident memory, its command line in its memory, its folders and
// descriptors through tables it shares, its program file's name by a rename). Only the facts of its program
// (looked up once for each program it runs) and the figures of the costly walk of its memory are kept from
// earlier records. The process's files are kept open between its records, and a record equal to the one sent
// before goes out in the coding it had.

#include "ProcessBuilder.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "KeptProcesses.h"
#include "OCUtil.h"
#include "ProcessBuilderParts.h"
#include "foundation/Settings.h"
#include "kernel/ProcFs.h"
#include "kernel/ProcessFiles.h"
#include "kernel/Translate.h"

using procrecord::Reading;

namespace {

// Arguments are at most this long in a record, as the diagnostics library gives them.
constexpr size_t kCommandLineLimit = 64 * 1024;

std::string validText(const std::string& s) {
    return OCUtil::String(s.c_str()).value_or(std::string());
}

// The fields of a record that the diagnostics library's record of the process holds (ulumex_info_process),
// from its files as read for this record; the address mode comes with the facts of its program.
void fillBasics(QXKProcess& p, const Reading& r) {
    const kern::procfs::StatLine& st = *r.stat;
    const kern::procfs::Status& status = *r.status;
    const bool kernelThread = r.kernelThread();
    p.setPid(st.pid);
    p.setPpid(st.ppid);
    p.setUid(status.uid[1]);
    p.setGid(status.gid[1]);
    p.setRuid(status.uid[0]);
    p.setRgid(status.gid[0]);
    p.setSvuid(status.uid[2]);
    p.setSvgid(status.gid[2]);
    auto link = [&](const char* name) {
        return kernelThread ? std::string() : validText(r.files->link(name).value_or(std::string()));
    };
    p.setPath(link("exe"));
    std::string raw;
    r.files->commandLine(raw, kCommandLineLimit);
    p.setCmdln(validText(kern::procfs::commandLineText(std::move(raw), st.comm)));
    p.setCurdir(link("cwd"));
    p.setRootdir(link("root"));
    p.setMem_virtual(st.vsize);
    p.setMem_resident(status.vmRssBytes);
    p.setStat(kern::processStateFromLinux(st.state));
    uint32_t flags = 0;
    if (kernelThread)
        flags |= kern::pflag::SYSTEM;
    if (status.tracerPid != 0)
        flags |= kern::pflag::TRACED;
    p.setFlags(flags);
}

using Record = std::pair<std::shared_ptr<const QXKProcess>, ns::Value>;

// The record of the pid (null without one), and the coding it was sent in when it is the one sent before.
Record record(int32_t pid) {
    const std::string root = ns::Settings::shared().procRoot();
    auto& table = KeptProcesses::shared();
    // Files kept of a process that has ended answer nothing: the pid is then looked at once more, as another
    // process may have it by now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::shared_ptr<KeptProcesses::Entry> found = table.find(pid);
        std::shared_ptr<KeptProcesses::Entry> kept = found;
        std::unique_lock<std::mutex> lk;
        if (kept)
            lk = std::unique_lock<std::mutex>(kept->lock);
        std::unique_ptr<const kern::procfs::ProcessFiles> opened;
        const kern::procfs::ProcessFiles* files = kept && kept->root == root ? kept->files.get() : nullptr;
        if (!files) {
            opened = std::make_unique<const kern::procfs::ProcessFiles>(root, pid);
            files = opened.get();
        }
        Reading r;
        r.root = root;
        r.read(*files);
        if (!r.stat || !r.status) {
            if (lk)
                lk.unlock();
            table.ended(pid);
            if (opened)
                return {};
            continue;
        }
        if (!kept || kept->root != root || kept->starttime != r.stat->starttime) {
            if (lk)
                lk.unlock();
            kept = table.entry(pid, root, r.stat->starttime);
            lk = std::unique_lock<std::mutex>(kept->lock);
        }
        if (opened && !kept->files && table.keepFiles())
            kept->files = std::move(opened);

        auto p = std::make_shared<QXKProcess>();
        fillBasics(*p, r);
        procrecord::complete(*p, r, kept.get(), std::nullopt);
        if (kept->record && kept->record->sameProperties(*p))
            return {kept->record, kept->encoded};
        kept->record = p;
        kept->encoded = ns::Value();
        return {std::move(p), ns::Value()};
    }
    return {};
}

void keepEncoded(int32_t pid, const std::shared_ptr<const QXKProcess>& record, const ns::Value& encoded) {
    if (auto kept = KeptProcesses::shared().find(pid)) {
        std::lock_guard<std::mutex> lk(kept->lock);
        if (kept->record == record)
            kept->encoded = encoded;
    }
}

} // namespace

void ProcessBuilder::forgetMemoryFigures() {
    KeptProcesses::shared().clear();
}

void ProcessBuilder::processEnded(int32_t pid) {
    KeptProcesses::shared().ended(pid);
}

void ProcessBuilder::keepOnlyListed(std::vector<int32_t> pids) {
    KeptProcesses::shared().keepOnly(std::move(pids));
}

std::shared_ptr<QXKProcess> ProcessBuilder::build(int32_t pid) {
    auto [p, encoded] = record(pid);
    // The kept record stays as it is: the caller gets a copy of its own.
    return p ? std::make_shared<QXKProcess>(*p) : nullptr;
}

ns::Value ProcessBuilder::encodedRecord(int32_t pid) {
    auto [p, encoded] = record(pid);
    if (!p || !encoded.isNull())
        return encoded;
    encoded = p->encodedObject();
    keepEncoded(pid, p, encoded);
    return encoded;
}
