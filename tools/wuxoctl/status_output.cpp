/*
 * Turns a SystemStatus into one of three outputs: a table with a summary above it (status_text),
 * one block per chosen drive (status_detail), or a JSON document (status_json). The small
 * formatters for WWNs, times, ages, cycles and failures are shared, so the three outputs agree.
 * detail_text uses the drive's collection state to pick the one fact that the state leaves out.
 * The table goes through render_table, which drops columns by rank to fit the width. The listings
 * filter drives with a Selection, while status_detail and status_json's index list take drives by
 * their position in s.drives.
 */
#include "status_output.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "text_table.h"

namespace wuxoctl {

const int JSON_SCHEMA_VERSION = 2;

namespace {

// Gives sixteen uppercase hex digits, zero-padded and without 0x; for example 0x5000C500A1B2C3D4
// reads "5000C500A1B2C3D4". The buffer holds those digits plus the terminator.
std::string wwn_text(uint64_t wwn)
{
    char buf[20];
    snprintf(buf, sizeof(buf), "%016" PRIX64, wwn);
    return buf;
}

// A time of 0 marks "none recorded" throughout these structs and reads "-". Other times are shown
// in local time to the minute, and a time localtime_r or strftime cannot handle reads
// "invalid-time".
std::string time_text(time_t t)
{
    if (t == 0)
        return "-";
    struct tm tm;
    char buf[32];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &tm) == 0)
        return "invalid-time";
    return buf;
}

// "3d04h", "5h12m", "7m03s", "42s"; a time ahead of now reads "ahead".
std::string age_text(time_t now, time_t t)
{
    double s = difftime(now, t);
    if (s < 0)
        return "ahead";
    // Fractions of a second are dropped. Only the two largest units are shown, the lower one
    // zero-padded: 273600 s gives 3 days and 14400 s left over, which is 4 hours, so the text is
    // "3d04h".
    long long secs = (long long)s;
    char buf[32];
    if (secs >= 86400)
        snprintf(buf, sizeof(buf), "%lldd%02lldh", secs / 86400, secs % 86400 / 3600);
    else if (secs >= 3600)
        snprintf(buf, sizeof(buf), "%lldh%02lldm", secs / 3600, secs % 3600 / 60);
    else if (secs >= 60)
        snprintf(buf, sizeof(buf), "%lldm%02llds", secs / 60, secs % 60);
    else
        snprintf(buf, sizeof(buf), "%llds", secs);
    return buf;
}

// "28 days", "0.0100 days", "12 hours": as exact as the cycle is.
std::string cycle_text(double seconds)
{
    char buf[64];
    // Whole days are shown only when the cycle is at least one day and within 1e-9 of an integer:
    // 2419200 s is "28 days", while 90000 s is 1.041666… days and prints "1.0417 days".
    double days = seconds / 86400.0;
    if (days >= 1 && std::fabs(days - std::round(days)) < 1e-9)
        snprintf(buf, sizeof(buf), "%.0f day%s", days, days == 1 ? "" : "s");
    else
        snprintf(buf, sizeof(buf), "%.4f days", days);
    return buf;
}

// A negative node, the -1 default meaning none, reads "-".
std::string node_text(int node) { return node < 0 ? "-" : std::to_string(node); }

std::string eligibility_text(const DriveStatus &d)
{
    // The eligibility field of an invalid drive is never read.
    return d.valid ? wuxo_eligibility_text(d.eligibility) : "no valid drive";
}

// When a drive that no node pulled yet is due: a cycle after its primary node's daemon started.
time_t first_due(const SystemStatus &s, const DriveStatus &d)
{
    // Uses the drive's own cycle, not the daemon's: a daemon started at 1000 with a drive cycle of
    // 86400 gives 87400. The result is 0 when the primary node has no published daemon, and
    // callers treat 0 as unknown.
    auto it = s.daemons.find(d.primary.node);
    return it == s.daemons.end() ? 0 : it->second.started + (time_t)d.cycle;
}

std::string failure_text(const Failure &f)
{
    return f.operation + " on node " + std::to_string(f.node) + ": " + f.text;
}

// A failure where there is little room: its reason, then what the drive or the system said (the
// text after the failed step's own words, "Error transfering log data: ").
std::string short_failure_text(const Failure &f)
{
    // Splits at the first ": " only, so a text "Error transfering log data: timeout" with reason R
    // gives "R: timeout". A text without ": " is shown whole.
    size_t colon = f.text.find(": ");
    return f.reason + ": " + (colon == std::string::npos ? f.text : f.text.substr(colon + 2));
}

// What the state alone does not say: why it fails, when it is or was due, why it takes no part.
std::string detail_text(const SystemStatus &s, const DriveStatus &d, bool wide)
{
    // A Failing drive is expected to carry at least one failure, because front() is read
    // unchecked. Since failures are newest first, this shows the latest failure.
    switch (d.collection) {
    case Collection::Failing:
        return wide ? failure_text(d.failures.front()) : short_failure_text(d.failures.front());
    case Collection::Overdue:
        return "due " + time_text(d.latest_pull + (time_t)d.cycle);
    case Collection::Never:
        // A Never drive whose primary node has published no daemon has no due time to show, so the
        // missing daemon is named instead.
        return first_due(s, d) ? "due " + time_text(first_due(s, d)) : "no daemon on node " + node_text(d.primary.node);
    case Collection::Waiting:
        return "due " + time_text(first_due(s, d));
    case Collection::Pulled:
        return "";
    case Collection::Ineligible:
    case Collection::Invalid:
        return eligibility_text(d);
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// Both forms name the node of the latest pull; the wide form adds the absolute time before the
// age.
std::string last_pull_text(const SystemStatus &s, const DriveStatus &d, bool wide)
{
    if (d.latest_pull == 0)
        return "never";
    std::string by = " by " + node_text(d.latest_node);
    if (wide)
        return time_text(d.latest_pull) + " (" + age_text(s.now, d.latest_pull) + ")" + by;
    return age_text(s.now, d.latest_pull) + by;
}

std::string summary_text(const SystemStatus &s)
{
    const Summary &m = s.summary;
    char line[512];
    std::string out;
    snprintf(line, sizeof(line), "drives %d, eligible %d, pulled within the cycle %d (%.1f%%)\n", m.drives, m.eligible,
             m.within_cycle, m.coverage_percent());
    out += line;
    snprintf(line, sizeof(line), "failing %d, overdue %d, never pulled %d, waiting %d\n", m.failing,
             m.overdue, m.never, m.waiting);
    out += line;
    std::string cycle = "cycle " + cycle_text(s.cycle);
    switch (s.cycle_source) {
    case CycleSource::Given:
        cycle += " (given)";
        break;
    case CycleSource::Published: {
        // One cycle for all, or each node's.
        bool same = true;
        for (const auto &[node, daemon] : s.daemons)
            same = same && daemon.cycle == s.cycle;
        if (same) {
            cycle += " (nodes";
            for (const auto &[node, daemon] : s.daemons)
                cycle += " " + std::to_string(node);
            cycle += ")";
        } else {
            cycle = "cycles";
            for (const auto &[node, daemon] : s.daemons)
                cycle += " node " + std::to_string(node) + ": " + cycle_text(daemon.cycle) + ",";
            // Runs only when some daemon differs from s.cycle, so at least one entry, with its
            // trailing comma, was appended.
            cycle.pop_back();
        }
        break;
    }
    case CycleSource::Assumed:
        cycle += " (assumed: no daemon has published its cycle)";
        break;
    }
    return out + cycle + "\n";
}

}  // namespace

std::string human_size(int64_t bytes)
{
    // A negative size (dump_size is -1 when unknown) reads "-".
    if (bytes < 0)
        return "-";
    if (bytes < 1024)
        return std::to_string(bytes) + "B";
    const char units[] = "KMGTPE";
    double v = (double)bytes;
    // u starts at -1, so the first division lands on K. The loop stops at E after six divisions.
    int u = -1;
    while (v >= 1024 && u < 5) {
        v /= 1024;
        u++;
    }
    char buf[32];
    // Rounded up, as ls -h does, so a size never reads smaller than it is.
    if (v < 10)
        snprintf(buf, sizeof(buf), "%.1f%c", std::ceil(v * 10) / 10, units[u]);
    else
        snprintf(buf, sizeof(buf), "%.0f%c", std::ceil(v), units[u]);
    return buf;
}

std::string status_text(const SystemStatus &s, const Selection &sel, size_t width)
{
    // Width 0 means the table is not fitted: every column is kept and nothing is cut.
    bool wide = width == 0;
    // Dropped first to fit: the serial number (the WWN names the drive too), the dump's size, the
    // owners. The detail is cut to fit, so it comes last; at full width the dump's name is longer,
    // and comes last instead.
    std::vector<Column> columns = {{"STATE", 0},    {"WWN", 0},       {"SERIAL", 1}, {"NODES", 3},
                                   {"CAGE/M/S", 0}, {"LAST PULL", 0}, {"DUMP", 2},   {"DETAIL", 0}};
    // The last column takes the leftover room and is the one that gets cut, so in wide mode the
    // longer dump text goes there.
    if (wide)
        std::swap(columns[6], columns[7]);
    std::vector<std::vector<std::string>> rows;
    for (const DriveStatus &d : s.drives) {
        if (!sel.shows(d))
            continue;
        // A "-" in every row lets render_table hide the DUMP column entirely; the same holds for
        // SERIAL.
        std::string dump = "-";
        if (!d.dump.empty())
            dump = wide ? d.dump + " (" + human_size(d.dump_size) + ")" : human_size(d.dump_size);
        rows.push_back({collection_text(d.collection), wwn_text(d.wwn), d.serial.empty() ? "-" : d.serial,
                        node_text(d.primary.node) + "/" + node_text(d.secondary.node),
                        std::to_string(d.cage) + "/" + std::to_string(d.mag) + "/" + std::to_string(d.slot),
                        last_pull_text(s, d, wide), dump, detail_text(s, d, wide)});
        // The cells must be swapped like the headers, or they would sit under the wrong titles.
        if (wide)
            std::swap(rows.back()[6], rows.back()[7]);
    }
    return summary_text(s) + render_table(columns, rows, width);
}

std::string status_detail(const SystemStatus &s, const std::vector<size_t> &drives)
{
    std::string out;
    // snprintf cuts any field line longer than this buffer.
    char line[1024];
    auto field = [&](const char *name, const std::string &value) {
        snprintf(line, sizeof(line), "  %-12s %s\n", name, value.c_str());
        out += line;
    };
    auto pull = [&](const OwnerPull &p) {
        // A negative node means the drive has no such owner.
        if (p.node < 0)
            return std::string("-");
        std::string t = p.time ? time_text(p.time) + " (" + age_text(s.now, p.time) + " ago)" : "never";
        return "node " + std::to_string(p.node) + ", last pull " + t;
    };
    for (size_t i : drives) {
        const DriveStatus &d = s.drives[i];
        if (!out.empty())
            out += "\n";
        out += wwn_text(d.wwn) + "\n";
        // A failing drive's reason is left off the state line because every failure is listed in
        // full below.
        std::string why = d.collection == Collection::Failing ? "" : detail_text(s, d, true);
        field("state:", collection_text(d.collection) + (why.empty() ? "" : " (" + why + ")"));
        field("serial:", d.serial);
        field("product:", d.vendor + " " + d.product + ", firmware " + d.firmware);
        field("position:", "cage " + std::to_string(d.cage) + ", magazine " + std::to_string(d.mag) + ", slot " +
                               std::to_string(d.slot));
        field("eligibility:", eligibility_text(d));
        field("primary:", pull(d.primary));
        field("secondary:", pull(d.secondary));
        if (d.latest_pull)
            field("last pull:", time_text(d.latest_pull) + " by node " + node_text(d.latest_node));
        field("cycle:", cycle_text(d.cycle));
        // The directory and file name are joined without a separator.
        field("dump:", d.dump.empty() ? "none on this node"
                                      : s.dump_dir + d.dump + " (" + human_size(d.dump_size) + ", " +
                                            std::to_string(d.dump_size) + " bytes)");
        for (const Failure &f : d.failures)
            field("failure:", time_text(f.time) + " (" + age_text(s.now, f.time) + " ago), " + f.reason + ", " +
                                  failure_text(f));
    }
    return out;
}

// When `only` is given, those drives are taken in its order and `sel` is ignored; otherwise the
// drives are filtered by `sel` in s.drives order.
std::string status_json(const SystemStatus &s, const Selection &sel, const std::vector<size_t> *only)
{
    using nlohmann::json;
    auto owner = [&](const OwnerPull &p) {
        // Times of 0 become null, so scripts see "none" rather than the epoch. An age is whole
        // seconds and goes negative for a time ahead of now.
        json o = {{"node", p.node}, {"last_pull", p.time ? json(p.time) : json(nullptr)}};
        o["age_seconds"] = p.time ? json((long long)difftime(s.now, p.time)) : json(nullptr);
        return o;
    };
    auto drive = [&](const DriveStatus &d) {
        // A drive without a collection record gets null here; otherwise it gets both node/time
        // slots as stored.
        json rec = nullptr;
        if (d.has_record)
            rec = json::array({{{"node", d.record_node[0]}, {"time", d.record_time[0]}},
                               {{"node", d.record_node[1]}, {"time", d.record_time[1]}}});
        json failures = json::array();
        for (const Failure &f : d.failures)
            failures.push_back({{"node", f.node},
                                {"operation", f.operation},
                                {"time", f.time},
                                {"reason", f.reason},
                                {"text", f.text}});
        return json{
            {"wwn", wwn_text(d.wwn)},
            {"serial", d.serial},
            {"vendor", d.vendor},
            {"product", d.product},
            {"firmware", d.firmware},
            {"position", {{"cage", d.cage}, {"magazine", d.mag}, {"slot", d.slot}}},
            {"primary", owner(d.primary)},
            {"secondary", owner(d.secondary)},
            {"record", rec},
            {"last_pull", d.latest_pull ? json(d.latest_pull) : json(nullptr)},
            {"state", collection_text(d.collection)},
            {"overdue", d.collection == Collection::Overdue},
            {"failing", d.collection == Collection::Failing},
            {"eligible", d.eligible()},
            {"eligibility", eligibility_text(d)},
            {"cycle_seconds", d.cycle},
            {"failures", failures},
            {"dump", d.dump.empty() ? json(nullptr) : json({{"file", s.dump_dir + d.dump}, {"size", d.dump_size}})},
        };
    };
    json drives = json::array();
    if (only) {
        for (size_t i : *only)
            drives.push_back(drive(s.drives[i]));
    } else {
        for (const DriveStatus &d : s.drives)
            if (sel.shows(d))
                drives.push_back(drive(d));
    }
    json daemons = json::array();
    for (const auto &[node, daemon] : s.daemons)
        daemons.push_back({{"node", node},
                           {"cycle_seconds", daemon.cycle},
                           {"started", daemon.started},
                           {"version", daemon.version}});
    // Any value other than Given or Published is written as "assumed".
    const char *source = s.cycle_source == CycleSource::Given       ? "given"
                         : s.cycle_source == CycleSource::Published ? "published"
                                                                    : "assumed";
    const Summary &m = s.summary;
    json out = {
        {"schema_version", JSON_SCHEMA_VERSION},
        {"node", s.node},
        {"system", {{"name", s.system_name}, {"serial", s.system_serial}, {"id", s.system_id}}},
        {"now", s.now},
        {"cycle_seconds", s.cycle},
        {"cycle_source", source},
        {"daemons", daemons},
        {"summary",
         {{"drives", m.drives},
          {"eligible", m.eligible},
          {"pulled_within_cycle", m.within_cycle},
          {"coverage_percent", m.coverage_percent()},
          {"failing", m.failing},
          {"overdue", m.overdue},
          {"never_pulled", m.never},
          {"waiting", m.waiting}}},
        {"drives", drives},
    };
    // Identity fields are the platform's bytes: replace what is not UTF-8 rather than fail.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace wuxoctl
