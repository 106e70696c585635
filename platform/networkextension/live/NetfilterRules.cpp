#include "NetfilterRules.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <vector>

#include "foundation/Task.h"
#include "networkextension/FlowEngine.h"

namespace ne {

namespace {

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

std::string find(const std::vector<std::string>& names) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        for (const auto& name : names) {
            const std::string path = dir + name;
            if (::access(path.c_str(), X_OK) == 0)
                return path;
        }
    return {};
}

// The jumps from the table's own chains, in the form that both -I and -D take.
const char* const kJumps[][3] = {
    {"OUTPUT", "tcp", NetfilterRules::kOutChain},
    {"OUTPUT", "udp", NetfilterRules::kOutChain},
    {"INPUT", "tcp", NetfilterRules::kInChain},
    {"INPUT", "udp", NetfilterRules::kInChain},
};

// Runs the restore program of a family on a text; true when it succeeded.
bool restore(int family, const std::string& text, std::string* why) {
    const std::string prog = NetfilterRules::program(family);
    if (prog.empty()) {
        if (why)
            *why = "no iptables program is installed";
        return false;
    }
    char path[] = "/tmp/tarvex-rules-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        if (why)
            *why = "cannot write a temporary file";
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    ns::TaskResult r;
    if (written)
        r = ns::Task::run(prog + "-restore", {"-w", "--noflush", path}, 30.0);
    ::unlink(path);
    if (r.status != 0 && why)
        *why = written ? r.errorOutput : "cannot write a temporary file";
    return written && r.status == 0;
}

void removeFamily(int family) {
    // One transaction when everything is there; one command at a time when only a part is left.
    std::ostringstream all;
    all << "*security\n";
    for (const auto& j : kJumps)
        all << "-D " << j[0] << " -p " << j[1] << " -j " << j[2] << "\n";
    for (const char* chain : {NetfilterRules::kOutChain, NetfilterRules::kInChain, NetfilterRules::kPassChain})
        all << "-F " << chain << "\n";
    for (const char* chain : {NetfilterRules::kOutChain, NetfilterRules::kInChain, NetfilterRules::kPassChain})
        all << "-X " << chain << "\n";
    all << "COMMIT\n";
    if (restore(family, all.str(), nullptr))
        return;
    const std::string prog = NetfilterRules::program(family);
    if (prog.empty())
        return;
    for (const auto& j : kJumps)
        for (int i = 0; i < 8; ++i)
            if (ns::Task::run(prog, {"-w", "-t", "security", "-D", j[0], "-p", j[1], "-j", j[2]}).status != 0)
                break;
    for (const char* chain : {NetfilterRules::kOutChain, NetfilterRules::kInChain, NetfilterRules::kPassChain})
        ns::Task::run(prog, {"-w", "-t", "security", "-F", chain});
    for (const char* chain : {NetfilterRules::kOutChain, NetfilterRules::kInChain, NetfilterRules::kPassChain})
        ns::Task::run(prog, {"-w", "-t", "security", "-X", chain});
}

} // namespace

std::string NetfilterRules::program(int family) {
    // The nftables-backed commands first (what Debian's iptables is); the legacy ones otherwise.
    return family == 4 ? find({"iptables-nft", "iptables-legacy", "iptables"})
                       : find({"ip6tables-nft", "ip6tables-legacy", "ip6tables"});
}

std::string NetfilterRules::rulesText(int family, uint16_t newQueue, uint16_t dataQueue, uint16_t queues,
                                      bool u32) {
    const std::string newTarget = queues <= 1
                                      ? "--queue-num " + std::to_string(newQueue)
                                      : "--queue-balance " + std::to_string(newQueue) + ":" +
                                            std::to_string(newQueue + queues - 1) + " --queue-cpu-fanout";
    std::ostringstream t;
    t << "*security\n:" << kOutChain << " - [0:0]\n:" << kInChain << " - [0:0]\n:" << kPassChain << " - [0:0]\n";
    // A packet that a verdict let go comes back once: it clears the verdict's bits and returns to the
    // table's chain, whose other rules then run as for any packet.
    t << "-A " << kPassChain << " -j MARK --and-mark " << hex(~(connmark::passOnce | connmark::passConnection))
      << "\n";
    struct Side {
        const char* chain;
        const char* loopback; // the flows that the filter never sees
        uint32_t original, reply;
    } sides[] = {{kOutChain, "-d", connmark::outOriginal, connmark::outReply},
                 {kInChain, "-s", connmark::inOriginal, connmark::inReply}};
    for (const auto& s : sides) {
        // A new connection let go passes from now on: its first packets are in the original direction,
        // so the socket of this side sends (out) or receives (in) in it.
        const uint32_t side = s.original | (s.original == connmark::outOriginal ? connmark::inReply : connmark::outReply);
        t << "-A " << s.chain << " -m mark --mark " << hex(connmark::passConnection) << "/"
          << hex(connmark::passConnection) << " -j CONNMARK --or-mark " << hex(side) << "\n";
        t << "-A " << s.chain << " -m mark --mark " << hex(connmark::passOnce) << "/" << hex(connmark::passOnce)
          << " -g " << kPassChain << "\n";
        if (family == 4)
            t << "-A " << s.chain << " " << s.loopback << " 127.0.0.1/32 -j RETURN\n";
        t << "-A " << s.chain << " -m conntrack --ctstate INVALID,UNTRACKED -j RETURN\n";
        t << "-A " << s.chain << " -m conntrack --ctdir ORIGINAL -m connmark --mark " << hex(s.original) << "/"
          << hex(s.original) << " -j RETURN\n";
        t << "-A " << s.chain << " -m conntrack --ctdir REPLY -m connmark --mark " << hex(s.reply) << "/"
          << hex(s.reply) << " -j RETURN\n";
        t << "-A " << s.chain << " -m conntrack --ctstate NEW,RELATED -j NFQUEUE " << newTarget
          << " --queue-bypass\n";
        if (!u32) {
            // Without the u32 match every later packet goes to the first data queue.
            t << "-A " << s.chain << " -j NFQUEUE --queue-num " << dataQueue << " --queue-bypass\n";
            continue;
        }
        // Later TCP packets without data (acknowledgements, ends) have nothing to show: they pass. Only a
        // packet whose length is exactly that of its headers, for each TCP header length (IPv4 without
        // options, IPv6 without extension headers; others are queued as before), and never a SYN: the
        // SYN-ACK gives the start of the answering direction's stream.
        for (int words = 5; words <= 15; ++words)
            t << "-A " << s.chain << " -p tcp -m u32 --u32 \""
              << (family == 4
                      ? "0>>24=0x45&&0&0xFFFF=" + std::to_string(20 + 4 * words) + "&&32>>16&0x02=0&&32>>28="
                      : "4>>16=" + std::to_string(4 * words) + "&&4>>8&0xFF=6&&52>>16&0x02=0&&52>>28=")
              << words << "\" -j RETURN\n";
        if (queues > 1) {
            // The later packets by the port of the side that started the connection (the source port
            // in the original direction, the destination port in the reply direction): both
            // directions of a connection in one queue, in their order, and connections between the same
            // two addresses spread over the queues. Bit 0 is left out: connect() prefers even ports.
            uint32_t spread = 1;
            while (spread < queues)
                spread <<= 1;
            // The word of both ports; for IPv6 only where no extension header comes before it (the
            // others go to the first data queue, below).
            const std::string ports = family == 4 ? "0>>22&0x3C@0" : "4>>8&0xFF=6,17&&40";
            for (const char* dir : {"ORIGINAL", "REPLY"})
                for (uint32_t v = 0; v < spread; ++v)
                    t << "-A " << s.chain << " -m conntrack --ctdir " << dir << " -m u32 --u32 \"" << ports
                      << (dir[0] == 'O' ? ">>17" : ">>1") << "&" << hex(spread - 1) << "=" << hex(v)
                      << "\" -j NFQUEUE --queue-num " << dataQueue + v % queues << " --queue-bypass\n";
        }
        t << "-A " << s.chain << " -j NFQUEUE --queue-num " << dataQueue << " --queue-bypass\n";
    }
    int position[2] = {1, 1};
    for (const auto& j : kJumps) {
        int& p = position[j[0][0] == 'O' ? 0 : 1];
        t << "-I " << j[0] << " " << p++ << " -p " << j[1] << " -j " << j[2] << "\n";
    }
    t << "COMMIT\n";
    return t.str();
}

bool NetfilterRules::install(uint16_t newQueue, uint16_t dataQueue, uint16_t queues, std::string* why) {
    auto attempt = [&](bool u32, std::string* reason) {
        remove();
        for (int family : {4, 6}) {
            if (!restore(family, rulesText(family, newQueue, dataQueue, queues, u32), reason)) {
                if (reason)
                    *reason = "IPv" + std::to_string(family) + " rules: " + *reason;
                remove();
                return false;
            }
        }
        return true;
    };
    std::string first;
    if (attempt(true, &first))
        return true;
    // Most likely the kernel lacks the u32 match: the rules without it still judge every connection.
    if (!attempt(false, why))
        return false;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        std::printf(
            "content filter: TCP packets without data are queued too and later packets are not spread "
            "over the data queues (%s)\n",
            first.c_str());
        std::fflush(stdout);
    }
    return true;
}

void NetfilterRules::remove() {
    for (int family : {4, 6}) {
        const std::string prog = program(family);
        // Nothing to do when the chain is not there (the usual case at start).
        if (prog.empty() || (ns::Task::run(prog, {"-w", "-t", "security", "-S", kOutChain}).status != 0 &&
                             ns::Task::run(prog, {"-w", "-t", "security", "-S", kInChain}).status != 0 &&
                             ns::Task::run(prog, {"-w", "-t", "security", "-S", kPassChain}).status != 0))
            continue;
        removeFamily(family);
    }
}

} // namespace ne
