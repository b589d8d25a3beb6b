#include "status_output.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace wuxoctl {

namespace {

bool shown(const DriveStatus &d, bool overdue_only)
{
    return !overdue_only || d.collection == Collection::Overdue || d.collection == Collection::Never;
}

std::string wwn_text(uint64_t wwn)
{
    char buf[20];
    snprintf(buf, sizeof(buf), "%016" PRIX64, wwn);
    return buf;
}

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
    if (t == 0)
        return "-";
    double s = difftime(now, t);
    if (s < 0)
        return "ahead";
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

std::string pull_text(time_t now, const OwnerPull &p)
{
    if (p.node < 0)
        return "-";
    return std::to_string(p.node) + ":" + (p.time ? time_text(p.time) + " (" + age_text(now, p.time) + ")" : "never");
}

std::string eligibility_text(const DriveStatus &d)
{
    return d.valid ? wuxo_eligibility_text(d.eligibility) : "no valid drive";
}

}  // namespace

std::string status_text(const SystemStatus &s, bool overdue_only)
{
    std::string out;
    char line[1024];
    const Summary &m = s.summary;
    snprintf(line, sizeof(line),
             "drives %d, eligible %d, pulled within the cycle %d (%.1f%%), overdue %d, never pulled %d; "
             "cycle %.4f days\n",
             m.drives, m.eligible, m.pulled, m.coverage_percent(), m.overdue, m.never, s.cycle / 86400.0);
    out += line;
    snprintf(line, sizeof(line), "%-10s %-16s %-20s %-9s %-28s %-28s %-40s %s\n", "STATE", "WWN", "SERIAL",
             "CAGE/M/S", "PRIMARY LAST PULL (AGE)", "SECONDARY LAST PULL (AGE)", "ELIGIBILITY", "DUMP ON THIS NODE");
    out += line;
    for (const DriveStatus &d : s.drives) {
        if (!shown(d, overdue_only))
            continue;
        char pos[32];
        snprintf(pos, sizeof(pos), "%u/%u/%u", d.cage, d.mag, d.slot);
        std::string dump = d.dump.empty() ? "-" : d.dump + " (" + std::to_string(d.dump_size) + " bytes)";
        snprintf(line, sizeof(line), "%-10s %-16s %-20s %-9s %-28s %-28s %-40s %s\n", collection_text(d.collection),
                 wwn_text(d.wwn).c_str(), d.serial.c_str(), pos, pull_text(s.now, d.primary).c_str(),
                 pull_text(s.now, d.secondary).c_str(), eligibility_text(d).c_str(), dump.c_str());
        out += line;
    }
    return out;
}

std::string status_json(const SystemStatus &s, bool overdue_only)
{
    using nlohmann::json;
    auto owner = [&](const OwnerPull &p) {
        json o = {{"node", p.node}, {"last_pull", p.time ? json(p.time) : json(nullptr)}};
        o["age_seconds"] = p.time ? json((long long)difftime(s.now, p.time)) : json(nullptr);
        return o;
    };
    json drives = json::array();
    for (const DriveStatus &d : s.drives) {
        if (!shown(d, overdue_only))
            continue;
        json rec = nullptr;
        if (d.has_record)
            rec = json::array({{{"node", d.record_node[0]}, {"time", d.record_time[0]}},
                               {{"node", d.record_node[1]}, {"time", d.record_time[1]}}});
        drives.push_back({
            {"wwn", wwn_text(d.wwn)},
            {"serial", d.serial},
            {"vendor", d.vendor},
            {"product", d.product},
            {"firmware", d.firmware},
            {"position", {{"cage", d.cage}, {"magazine", d.mag}, {"slot", d.slot}}},
            {"primary", owner(d.primary)},
            {"secondary", owner(d.secondary)},
            {"record", rec},
            {"state", collection_text(d.collection)},
            {"overdue", d.collection == Collection::Overdue},
            {"eligible", d.valid && d.eligibility == WUXO_ELIGIBLE},
            {"eligibility", eligibility_text(d)},
            {"dump", d.dump.empty() ? json(nullptr) : json({{"file", s.dump_dir + d.dump}, {"size", d.dump_size}})},
        });
    }
    const Summary &m = s.summary;
    json out = {
        {"now", s.now},
        {"cycle_seconds", s.cycle},
        {"summary",
         {{"drives", m.drives},
          {"eligible", m.eligible},
          {"pulled_within_cycle", m.pulled},
          {"coverage_percent", m.coverage_percent()},
          {"overdue", m.overdue},
          {"never_pulled", m.never}}},
        {"drives", drives},
    };
    // Identity fields are the platform's bytes: replace what is not UTF-8 rather than fail.
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace wuxoctl
