// Faults on demand, described in <faults dir>/faults.conf, one per line:
//   fault op=<operation> [wwn=W] [node=N] [nth=K] [times=N|always] [code=C] [sense=KK/AA/QQ] [xfer=N] [text="..."]
//         [delay=MS]
// A fault fires for the matching operation until it has fired `times` times (default always);
// its uses are counted in <faults dir>/run/faults.used, shared by every process of the system.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../sim/change_watch.h"
#include "../sim/kv_line.h"

namespace vlk {

using sim::KvLine;

struct Fault {
    std::string op;
    std::optional<uint64_t> wwn;
    std::optional<int> node;
    std::optional<uint32_t> nth;  // drive reads: the n-th read since the snapshot (from 1)
    std::optional<uint64_t> times;  // empty: always
    int code = -1;                  // status or error code to return; -1: the operation's usual failure
    std::optional<uint8_t> sense_key, asc, ascq;
    std::optional<uint32_t> xfer;   // transferred length to report
    uint32_t delay_ms = 0;          // drive commands: the answer comes this much later
    std::string text;
    std::string line;               // the line as written, the fault's identity for counting
};

std::vector<Fault> parse_faults(const std::string &text);
Fault parse_fault_line(const KvLine &l);

class FaultBook {
public:
    explicit FaultBook(std::string dir) : dir_(dir), watch_(std::move(dir), "faults.conf") {}
    // The first armed fault for `op` that matches, consuming one use; empty when none fires.
    std::optional<Fault> take(const std::string &op, std::optional<uint64_t> wwn, int node,
                              std::optional<uint32_t> nth = std::nullopt);

private:
    void reload();
    std::string dir_;
    std::mutex m_;
    sim::ChangeWatch watch_;  // faults.conf is looked at again only when it may have changed
    std::vector<Fault> faults_;
    bool broken_ = false;  // the last reading failed
    struct timespec mtime_ {};
    long long size_ = -1;
    unsigned long long ino_ = 0;
};

}  // namespace vlk
