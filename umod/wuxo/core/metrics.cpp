/*
 * Keeps one process-wide set of counters and gauges behind a mutex and writes them as a Prometheus
 * text-format file, wuxo.prom, in the directory named by WUXO_METRICS_DIR. metrics_init reads that
 * directory and resets every field; with no directory set, metrics_write does nothing and
 * metrics_wanted is false. The pull, stamp, event, master, cycle and slot calls only update the
 * state under the lock. Each metrics_write renders the whole file from that state and replaces the
 * old file through a file aside and a rename. Drive freshness joins two inputs: the primary set
 * from each disk show, and the latest pull times from pulls and repository records.
 */
#include "metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "settings.h"
#include "vlk_clock.h"

namespace {

// One success counter and one failure counter per reason, indexed by failure_reason_t.
struct outcome_counts_t {
    unsigned long long ok = 0;
    unsigned long long failed[FAIL_REASON_COUNT] = {};
};

struct metrics_t {
    std::mutex lock;  // both threads and the ticker count and write
    std::string dir;
    outcome_counts_t pulls, stamps;
    unsigned long long bytes = 0, events = 0;
    time_t last_pull = 0, cycle_start = 0, started = 0;
    double cycle_seconds = 0;
    int owned = 0, eligible = 0, failing_drives = 0;
    bool master = false;
    double slot_interval = 0;
    std::set<vlk_u64> primary;            // the eligible drives this node pulls
    // Set by this node's successful pulls and by repository records. Entries are only cleared by
    // metrics_init; count_drives reads only those in primary.
    std::map<vlk_u64, time_t> latest;     // each drive's latest pull by any node, as last seen
    bool write_failing = false;  // the last write failed: said once, and once more when one succeeds
};

// A function-local static, built on first use, which C++ initialises once even when threads race.
metrics_t &metrics()
{
    static metrics_t m;
    return m;
}

// A label value as the text format takes it: backslash, quote and newline escaped; bytes that are
// not printable ASCII dropped (the system's identity is the platform's bytes).
std::string label_value(const char *text)
{
    std::string out;
    // The escaping backslash goes in first, then the byte itself, since both are printable.
    // Example: a"b becomes a\"b. Bytes below 0x20, newline included, fail the range test and are
    // dropped.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p == '\\' || *p == '"')
            out += '\\';
        if (*p >= 0x20 && *p < 0x7F)
            out += (char)*p;
    }
    return out;
}

struct drive_counts_t {
    int pulled = 0, overdue = 0, never = 0;
};

// The drives this node pulls, by how long ago any node last pulled them, measured against the cycle.
drive_counts_t count_drives(const metrics_t &m, time_t now)
{
    drive_counts_t c;
    for (vlk_u64 wwn : m.primary) {
        auto it = m.latest.find(wwn);
        time_t t = it == m.latest.end() ? 0 : it->second;
        // A drive missing from latest, or with time 0, counts as never pulled. Overdue means
        // strictly older than the cycle. Example: cycle 3600, last pull 3601 seconds ago is
        // overdue, 3600 is pulled. The three counts add up to primary.size().
        if (t == 0)
            c.never++;
        else if (difftime(now, t) > m.cycle_seconds)
            c.overdue++;
        else
            c.pulled++;
    }
    return c;
}

// The whole file: HELP and TYPE lines, then the samples, each labelled with this node.
std::string render(const metrics_t &m, time_t now)
{
    std::string out;
    char line[512];
    auto metric = [&](const char *name, const char *type, const char *help) {
        snprintf(line, sizeof(line), "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
        out += line;
    };
    auto sample = [&](const char *name, const std::string &labels, double value) {
        // The node label always comes first, so every extra label string starts with a comma.
        // %.17g prints a double to full precision.
        snprintf(line, sizeof(line), "%s{node=\"%d\"%s} %.17g\n", name, mynode, labels.c_str(), value);
        out += line;
    };
    // Every reason is always there, so that a rate over it needs no series to appear first.
    auto outcomes = [&](const char *name, const outcome_counts_t &c) {
        sample(name, ",result=\"success\"", (double)c.ok);
        // Every reason is emitted even with a zero count, from 0 up to FAIL_REASON_COUNT minus 1.
        for (int r = 0; r < FAIL_REASON_COUNT; r++)
            sample(name, std::string(",result=\"failure\",reason=\"") + failure_reason_name((vlk_u32)r) + "\"",
                   (double)c.failed[r]);
    };
    drive_counts_t d = count_drives(m, now);
    metric("wuxo_build_info", "gauge", "The daemon's version and the system it serves; always 1.");
    sample("wuxo_build_info",
           ",version=\"" + label_value(WUXO_VERSION) + "\",system=\"" + label_value(sys_sn) + "\"", 1);
    metric("wuxo_start_time_seconds", "gauge", "When the daemon started collecting.");
    sample("wuxo_start_time_seconds", "", (double)m.started);
    metric("wuxo_cycle_seconds", "gauge", "The length of the collection cycle this daemon runs.");
    sample("wuxo_cycle_seconds", "", m.cycle_seconds);
    metric("wuxo_metrics_timestamp_seconds", "gauge", "When this file was written.");
    sample("wuxo_metrics_timestamp_seconds", "", (double)now);
    metric("wuxo_is_master", "gauge", "1 when this node is the system master and handles the events.");
    sample("wuxo_is_master", "", m.master ? 1 : 0);
    metric("wuxo_pulls_total", "counter", "Error-history pulls by result, failures by reason.");
    outcomes("wuxo_pulls_total", m.pulls);
    metric("wuxo_pulled_bytes_total", "counter", "Bytes of error history read by successful pulls.");
    sample("wuxo_pulled_bytes_total", "", (double)m.bytes);
    metric("wuxo_stamps_total", "counter", "Application Client page stamps by result, failures by reason.");
    outcomes("wuxo_stamps_total", m.stamps);
    metric("wuxo_events_handled_total", "counter", "Events handled by this node as master.");
    sample("wuxo_events_handled_total", "", (double)m.events);
    metric("wuxo_drives_owned", "gauge", "Valid drives this node owns a path of.");
    sample("wuxo_drives_owned", "", m.owned);
    metric("wuxo_drives_eligible", "gauge", "Owned drives eligible for collection.");
    sample("wuxo_drives_eligible", "", m.eligible);
    metric("wuxo_drives_primary", "gauge", "Eligible drives this node pulls, as their primary node.");
    sample("wuxo_drives_primary", "", (double)m.primary.size());
    metric("wuxo_drives_pulled", "gauge", "Drives this node pulls whose latest pull is within the cycle.");
    sample("wuxo_drives_pulled", "", d.pulled);
    metric("wuxo_drives_overdue", "gauge", "Drives this node pulls whose latest pull is older than the cycle.");
    sample("wuxo_drives_overdue", "", d.overdue);
    metric("wuxo_drives_never_pulled", "gauge", "Drives this node pulls that no node has pulled.");
    sample("wuxo_drives_never_pulled", "", d.never);
    metric("wuxo_drives_failing", "gauge", "Drives whose last pull or stamp on this node failed.");
    sample("wuxo_drives_failing", "", m.failing_drives);
    metric("wuxo_cycle_start_timestamp_seconds", "gauge", "When the current collection cycle began.");
    sample("wuxo_cycle_start_timestamp_seconds", "", (double)m.cycle_start);
    metric("wuxo_slot_interval_seconds", "gauge", "The current slot interval.");
    sample("wuxo_slot_interval_seconds", "", m.slot_interval);
    metric("wuxo_last_successful_pull_timestamp_seconds", "gauge", "When this node's latest successful pull was made.");
    sample("wuxo_last_successful_pull_timestamp_seconds", "", (double)m.last_pull);
    return out;
}

// 0, or the errno of the first failing write.
int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    // Writes again until every byte is out, and retries after an interrupted call. A zero-byte
    // write returns ENOSPC instead of looping.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC;
        done += (size_t)n;
    }
    return 0;
}

// The file whole under its name, through a file aside and a rename: 0, or the errno of the step
// that failed (the file aside is then removed, and the file keeps its older content).
int replace_file(const std::string &dir, const std::string &text)
{
    std::string path = dir + "/wuxo.prom";
    std::string aside = dir + "/.wuxo.prom.tmp";
    // O_NOFOLLOW refuses a symbolic link at the aside path. O_TRUNC drops whatever an earlier
    // failed attempt left there.
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int err = write_all(fd, text);
    // A close error is kept only when the write succeeded, so the errno returned is the first
    // failing step's.
    if (close(fd) != 0 && err == 0)
        err = errno;
    // The rename is done only after a full write and close, so a reader finds either the old file
    // or the new one whole.
    if (err == 0 && rename(aside.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(aside.c_str());
    return err;
}

}  // namespace

// main calls this before the other threads start. An empty WUXO_METRICS_DIR counts as unset.
// cycle_seconds starts from the configured cycle; metrics_started may overwrite it.
void metrics_init(void)
{
    const char *dir = getenv("WUXO_METRICS_DIR");
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    m.dir = dir && *dir ? dir : "";
    m.pulls = m.stamps = outcome_counts_t{};
    m.bytes = m.events = 0;
    m.last_pull = m.cycle_start = m.started = 0;
    m.cycle_seconds = cycle;
    m.owned = m.eligible = m.failing_drives = 0;
    m.master = false;
    m.slot_interval = 0;
    m.primary.clear();
    m.latest.clear();
    m.write_failing = false;
}

void metrics_pull(vlk_u64 wwn, int status, vlk_u32 bytes, time_t when, failure_reason_t reason)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    // Only a success moves bytes, last_pull and the drive's latest time. A reason out of range is
    // counted as FAIL_OTHER.
    if (status == 0) {
        m.pulls.ok++;
        m.bytes += bytes;
        m.last_pull = when;
        m.latest[wwn] = when;
    } else {
        m.pulls.failed[reason < FAIL_REASON_COUNT ? reason : FAIL_OTHER]++;
    }
}

void metrics_stamp(status_t status, failure_reason_t reason)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    // A stamp succeeds on TE_PASS, while a pull succeeds on status 0.
    if (status == TE_PASS)
        m.stamps.ok++;
    else
        m.stamps.failed[reason < FAIL_REASON_COUNT ? reason : FAIL_OTHER]++;
}

void metrics_event(void)
{
    std::lock_guard<std::mutex> g(metrics().lock);
    metrics().events++;
}

void metrics_master(void)
{
    std::lock_guard<std::mutex> g(metrics().lock);
    metrics().master = true;
}

void metrics_started(time_t start, double cycle_seconds)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    m.started = start;
    m.cycle_seconds = cycle_seconds;
}

void metrics_cycle_start(time_t start)
{
    std::lock_guard<std::mutex> g(metrics().lock);
    metrics().cycle_start = start;
}

void metrics_slot(int owned, int eligible, double interval)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    m.owned = owned;
    m.eligible = eligible;
    m.slot_interval = interval;
}

void metrics_primary_drives(const vlk_u64 *wwns, size_t count)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    // The set is replaced whole; a wwn given twice is kept once.
    m.primary.clear();
    m.primary.insert(wwns, wwns + count);
}

void metrics_record(vlk_u64 wwn, const log_rec_t *rec)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    time_t latest = 0;
    // latest is the newer of the record's two times, whichever node made them. last_pull is only
    // ever raised, and only by this node's entry. The result replaces any time metrics_pull stored
    // for the drive.
    for (int i = 0; i < 2; i++) {
        latest = std::max(latest, rec->time[i]);
        if (rec->node[i] == mynode)
            m.last_pull = std::max(m.last_pull, rec->time[i]);
    }
    m.latest[wwn] = latest;
}

void metrics_failing(int drives)
{
    std::lock_guard<std::mutex> g(metrics().lock);
    metrics().failing_drives = drives;
}

void metrics_write(void)
{
    metrics_t &m = metrics();
    // The lock is held through render and file write, so a file never mixes counts from before and
    // after another thread's update.
    std::lock_guard<std::mutex> g(m.lock);
    if (m.dir.empty())
        return;
    // A monitor that finds the file stale is told why once, not after every slot.
    int err = replace_file(m.dir, render(m, vlk_time()));
    if (err != 0 && !m.write_failing)
        wuxo_log(WUXO_ERROR, "Cannot write metrics to %s/wuxo.prom: %s", m.dir.c_str(), strerror(err));
    if (err == 0 && m.write_failing)
        wuxo_log(WUXO_PROGRESS, "Metrics are written to %s/wuxo.prom again", m.dir.c_str());
    // Tracks failure state so a failing write is logged once, and a success after failures is
    // logged once.
    m.write_failing = err != 0;
}

bool metrics_wanted(void)
{
    // True exactly when metrics_init found a non-empty directory.
    std::lock_guard<std::mutex> g(metrics().lock);
    return !metrics().dir.empty();
}
