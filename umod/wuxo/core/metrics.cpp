#include "metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "settings.h"

namespace {

struct metrics_t {
    std::mutex lock;  // both threads count and write
    std::string dir;
    unsigned long long pulls_ok = 0, pulls_failed = 0, bytes = 0;
    unsigned long long stamps_ok = 0, stamps_failed = 0;
    time_t last_pull = 0, cycle_start = 0;
    int owned = 0, eligible = 0;
    double slot_interval = 0;
    bool failing = false;  // the last write failed: said once, and once more when one succeeds
};

metrics_t &metrics()
{
    static metrics_t m;
    return m;
}

// The whole file: HELP and TYPE lines, then the samples, each labelled with this node.
std::string render(const metrics_t &m)
{
    std::string out;
    char line[256];
    auto metric = [&](const char *name, const char *type, const char *help) {
        snprintf(line, sizeof(line), "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
        out += line;
    };
    auto sample = [&](const char *name, const char *labels, double value) {
        snprintf(line, sizeof(line), "%s{node=\"%d\"%s} %.17g\n", name, mynode, labels, value);
        out += line;
    };
    metric("wuxo_pulls_total", "counter", "Error-history pulls by result.");
    sample("wuxo_pulls_total", ",result=\"success\"", (double)m.pulls_ok);
    sample("wuxo_pulls_total", ",result=\"failure\"", (double)m.pulls_failed);
    metric("wuxo_pulled_bytes_total", "counter", "Bytes of error history read by successful pulls.");
    sample("wuxo_pulled_bytes_total", "", (double)m.bytes);
    metric("wuxo_stamps_total", "counter", "Application Client page stamps by result.");
    sample("wuxo_stamps_total", ",result=\"success\"", (double)m.stamps_ok);
    sample("wuxo_stamps_total", ",result=\"failure\"", (double)m.stamps_failed);
    metric("wuxo_drives_owned", "gauge", "Valid drives this node owns a path of.");
    sample("wuxo_drives_owned", "", m.owned);
    metric("wuxo_drives_eligible", "gauge", "Owned drives eligible for collection.");
    sample("wuxo_drives_eligible", "", m.eligible);
    metric("wuxo_cycle_start_timestamp_seconds", "gauge", "When the current collection cycle began.");
    sample("wuxo_cycle_start_timestamp_seconds", "", (double)m.cycle_start);
    metric("wuxo_slot_interval_seconds", "gauge", "The current slot interval.");
    sample("wuxo_slot_interval_seconds", "", m.slot_interval);
    metric("wuxo_last_successful_pull_timestamp_seconds", "gauge", "When the latest successful pull was made.");
    sample("wuxo_last_successful_pull_timestamp_seconds", "", (double)m.last_pull);
    return out;
}

// 0, or the errno of the first failing write.
int write_all(int fd, const std::string &text)
{
    size_t done = 0;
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
    int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int err = write_all(fd, text);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(aside.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(aside.c_str());
    return err;
}

}  // namespace

void metrics_init(void)
{
    const char *dir = getenv("WUXO_METRICS_DIR");
    std::lock_guard<std::mutex> g(metrics().lock);
    metrics().dir = dir && *dir ? dir : "";
    metrics().failing = false;
}

void metrics_pull(int status, vlk_u32 bytes, time_t when)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    if (status == 0) {
        m.pulls_ok++;
        m.bytes += bytes;
        m.last_pull = when;
    } else {
        m.pulls_failed++;
    }
}

void metrics_stamp(status_t status)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    (status == TE_PASS ? m.stamps_ok : m.stamps_failed)++;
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

void metrics_write(void)
{
    metrics_t &m = metrics();
    std::lock_guard<std::mutex> g(m.lock);
    if (m.dir.empty())
        return;
    // A monitor that finds the file stale is told why once, not after every slot.
    int err = replace_file(m.dir, render(m));
    if (err != 0 && !m.failing)
        wuxo_log(WUXO_ERROR, "Cannot write metrics to %s/wuxo.prom: %s", m.dir.c_str(), strerror(err));
    if (err == 0 && m.failing)
        wuxo_log(WUXO_PROGRESS, "Metrics are written to %s/wuxo.prom again", m.dir.c_str());
    m.failing = err != 0;
}
