#include "outcome.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "metrics.h"
#include "settings.h"
#include "vlk_clock.h"

namespace {

// The drives whose last attempt of a kind failed on this node, as the failure table holds them:
// one bit per kind. Both threads report.
struct failing_t {
    std::mutex lock;
    std::map<vlk_u64, unsigned> ops;
};

failing_t &failing()
{
    static failing_t f;
    return f;
}

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Keeps the failure table and the failing count in step with one outcome. The table is written
// under the lock, so that two reports of one drive reach it in the order they were counted.
void note_outcome(vlk_u64 wwn, int op, bool ok, failure_reason_t reason, const char *errtext)
{
    failing_t &f = failing();
    std::lock_guard<std::mutex> g(f.lock);
    unsigned bit = 1u << op;
    auto it = f.ops.find(wwn);
    bool recorded = it != f.ops.end() && (it->second & bit);
    if (ok && !recorded)
        return;  // the common case: nothing to clear, no repository write
    fail_rec_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.f_op = (vlk_u32)op;
    if (!ok) {
        rec.f_time = vlk_time();
        rec.f_reason = (vlk_u32)reason;
        snprintf(rec.f_text, sizeof(rec.f_text), "%s", errtext ? errtext : "");
    }
    int written = set_failure_entry(wwn, mynode, op, &rec);
    if (!ok)
        f.ops[wwn] |= bit;  // a failure counts even when the table could not take it
    else if (written == 0 && (it->second &= ~bit) == 0)
        f.ops.erase(it);
    metrics_failing((int)f.ops.size());
}

void load_entry(const char *key, int keylen, const void *value, vlk_u32 len, void *)
{
    vlk_u64 wwn;
    int node, op;
    fail_rec_t rec;
    if (len != sizeof(rec) || !parse_failure_key(key, keylen, &wwn, &node, &op) || node != mynode)
        return;
    memcpy(&rec, value, sizeof(rec));
    if (rec.f_time != 0)
        failing().ops[wwn] |= 1u << op;
}

}  // namespace

failure_reason_t pull_failure_reason(const char *errtext)
{
    if (!errtext)
        return FAIL_OTHER;
    if (starts_with(errtext, "Error initializing CDB: port missing"))
        return FAIL_NO_PATH;
    if (starts_with(errtext, "Error creating new error history snapshot"))
        return FAIL_SNAPSHOT;
    if (starts_with(errtext, "Error transfering log data"))
        return FAIL_READ;
    if (starts_with(errtext, "Error clearing error history"))
        return FAIL_CLEAR;
    if (starts_with(errtext, "Failed to create file") || starts_with(errtext, "Error occurred writing file") ||
        starts_with(errtext, "Failed to close file"))
        return FAIL_DUMP_FILE;
    return FAIL_OTHER;
}

void report_pull(vlk_u64 wwn, int status, vlk_u32 bytes, time_t ftime, const char *errtext)
{
    failure_reason_t reason = status == 0 ? FAIL_OTHER : pull_failure_reason(errtext);
    metrics_pull(wwn, status, bytes, ftime, reason);
    note_outcome(wwn, FAIL_OP_PULL, status == 0, reason, errtext);
}

void report_stamp(vlk_u64 wwn, status_t status, failure_reason_t reason, const char *errtext)
{
    metrics_stamp(status, reason);
    note_outcome(wwn, FAIL_OP_STAMP, status == TE_PASS, reason, errtext);
}

void load_failures(void)
{
    failing_t &f = failing();
    std::lock_guard<std::mutex> g(f.lock);
    f.ops.clear();
    scan_table(FAILURE_TABLE_NAME, load_entry, nullptr);
    metrics_failing((int)f.ops.size());
}
