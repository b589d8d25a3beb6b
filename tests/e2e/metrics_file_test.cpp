// The daemon's metrics file as a monitoring agent reads it: whole at every read, its figures those
// of the repository and the drives, there from the start, fresh, and valid to promtool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "daemon_env.h"
#include "sim/file_util.h"

using namespace wuxo_e2e;

namespace {

const char *A = "502000A000000A00", *B = "502000A000000B00", *C = "502000A000000C00";

std::function<bool(const std::string &)> has(const std::string &text)
{
    return [text](const std::string &o) { return count(o, text) >= 1; };
}

time_t record_time(const SimSystem &s, const char *wwn, int pair)
{
    std::string line = s.sim({"repo", "get", wwn});
    std::smatch m;
    std::regex re("time" + std::to_string(pair) + "=(\\d+)");
    return std::regex_search(line, m, re) ? std::stoll(m[1]) : -1;
}

// The value of one sample of node 0 ("name" or "name,labels" without the node), -1 when absent.
double value(const std::string &text, const std::string &sample)
{
    size_t comma = sample.find(',');
    std::string full = comma == std::string::npos ? sample + "{node=\"0\"} "
                                                  : sample.substr(0, comma) + "{node=\"0\"," + sample.substr(comma + 1) + "} ";
    auto p = text.find("\n" + full);
    return p == std::string::npos ? -1.0 : std::stod(text.substr(p + 1 + full.size()));
}

// promtool's lint of the text format: exit status 0 and nothing said.
void expect_promtool_accepts(const std::string &file)
{
    Result r = run({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

void add_drives(SimSystem &s, std::initializer_list<const char *> wwns)
{
    int i = 0;
    for (const char *w : wwns) {
        s.sim({"drive", "add", std::string("wwn=") + w, "id=" + std::to_string(i), "slot=" + std::to_string(i),
               "vendor=VSIMDRV", "product=VX1000SAS12G0A01", "fw=KB03", "serial=M" + std::to_string(i), "primary=0",
               "secondary=-1", "history=" + std::to_string(10 + i) + "k"});
        i++;
    }
}

// A cycle of three drives with one failing pull: the counters say what happened, failures by their
// reason, and a reader polling the file all along never finds it half-written.
TEST(Metrics, CountersAfterACycleWithOneFailedPull)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=0"});
    add_drives(s, {A, B, C});
    s.sim({"fault", "add", "op=docdb:snapshot", std::string("wwn=") + B, "sense=04/44/00"});
    std::string metrics_dir = s.dir + "/metrics";
    mkdir(metrics_dir.c_str(), 0755);
    std::string file = metrics_dir + "/wuxo.prom";

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::string after_cycle;  // the first file that shows all three pulls
    std::thread reader([&] {
        while (!stop) {
            std::string text = vlk::sim::read_file_if_exists(file);
            if (text.empty())
                continue;
            reads++;
            if (text.back() != '\n' || text.find("wuxo_last_successful_pull_timestamp_seconds{") == std::string::npos)
                torn++;
            else if (after_cycle.empty() && value(text, "wuxo_pulls_total,result=\"success\"") +
                                                    value(text, "wuxo_pulls_total,result=\"failure\",reason=\"snapshot\"") ==
                                                3)
                after_cycle = text;
        }
    });
    auto d = s.start(0, {"-C", "0.0001"}, {{"WUXO_METRICS_DIR", metrics_dir}});
    bool cycled = d->wait_for(has("system cycle progress update"));
    stop = true;
    reader.join();
    ASSERT_TRUE(cycled) << d->out();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    ASSERT_FALSE(after_cycle.empty());

    const std::string &text = after_cycle;
    EXPECT_EQ(value(text, "wuxo_pulls_total,result=\"success\""), 2);
    EXPECT_EQ(value(text, "wuxo_pulls_total,result=\"failure\",reason=\"snapshot\""), 1);
    for (const char *other : {"no_path", "read", "clear", "dump_file", "log_select", "other"})
        EXPECT_EQ(value(text, std::string("wuxo_pulls_total,result=\"failure\",reason=\"") + other + "\""), 0) << other;
    EXPECT_EQ(value(text, "wuxo_pulled_bytes_total"), (10 + 12) * 1024);
    EXPECT_EQ(value(text, "wuxo_drives_owned"), 3);
    EXPECT_EQ(value(text, "wuxo_drives_eligible"), 3);
    EXPECT_EQ(value(text, "wuxo_drives_primary"), 3);
    EXPECT_EQ(value(text, "wuxo_drives_pulled"), 2);
    EXPECT_EQ(value(text, "wuxo_drives_never_pulled"), 1);  // B
    EXPECT_EQ(value(text, "wuxo_drives_failing"), 1);       // B
    EXPECT_EQ(value(text, "wuxo_last_successful_pull_timestamp_seconds"), (double)record_time(s, C, 0));
    EXPECT_GT(value(text, "wuxo_slot_interval_seconds"), 0);
    EXPECT_GT(value(text, "wuxo_cycle_start_timestamp_seconds"), 0);
    EXPECT_NEAR(value(text, "wuxo_cycle_seconds"), 8.64, 1e-9);
    EXPECT_NE(text.find("# TYPE wuxo_pulls_total counter\n"), std::string::npos);
    expect_promtool_accepts(file);
    // The daemon's output is what it was without metrics.
    EXPECT_EQ(count(d->out(), "wuxo.prom"), 0);
}

// After a restart the file is there at once, before any slot (here the touch file suspends the
// cycle), with the repository's last pull and the drives' coverage; then it is kept fresh.
TEST(Metrics, WrittenAtStartFromTheRepositoryAndKeptFresh)
{
    SimSystem s;
    s.sim({"create", "nodes=1", "cages=1", "drives=0"});
    add_drives(s, {A, B, C});
    time_t now = time(nullptr);
    s.sim({"repo", "set", C, "node0=0", "node1=-1", "time0=" + std::to_string(now - 2 * 86400), "time1=0"});
    std::string metrics_dir = s.dir + "/metrics";
    mkdir(metrics_dir.c_str(), 0755);
    std::string file = metrics_dir + "/wuxo.prom";
    std::map<std::string, std::string> env = {{"WUXO_METRICS_DIR", metrics_dir}};

    auto first = s.start(0, {"-C", "1"}, env);  // pulls A at its first slot, then holds the slot
    ASSERT_TRUE(first->wait_for(has("Updating PR table"))) << first->out();
    ASSERT_TRUE(first->wait_for(has("Sleeping for"))) << first->out();
    first->kill_now();
    time_t pulled = record_time(s, A, 0);
    ASSERT_GT(pulled, 0);
    ASSERT_EQ(unlink(file.c_str()), 0);
    vlk::sim::write_file_atomic(s.root(0) + "/var/opt/vlk/touchfiles/nowuxo", "");

    auto second = s.start(0, {"-C", "1"}, env);
    ASSERT_TRUE(second->wait_for(has("nowuxo configured"))) << second->out();
    std::string text;
    ASSERT_TRUE(second->wait_for([&](const std::string &) {
        text = vlk::sim::read_file_if_exists(file);
        return value(text, "wuxo_is_master") == 1;
    })) << text;
    EXPECT_EQ(value(text, "wuxo_last_successful_pull_timestamp_seconds"), (double)pulled);
    EXPECT_EQ(value(text, "wuxo_drives_primary"), 3);
    EXPECT_EQ(value(text, "wuxo_drives_pulled"), 1);        // A
    EXPECT_EQ(value(text, "wuxo_drives_overdue"), 1);       // C, two days ago on a one-day cycle
    EXPECT_EQ(value(text, "wuxo_drives_never_pulled"), 1);  // B
    EXPECT_EQ(value(text, "wuxo_drives_failing"), 0);
    EXPECT_EQ(value(text, "wuxo_cycle_seconds"), 86400);
    EXPECT_NEAR(value(text, "wuxo_start_time_seconds"), (double)time(nullptr), 60);
    EXPECT_EQ(value(text, "wuxo_pulls_total,result=\"success\""), 0);  // counters are this process's
    EXPECT_NE(text.find("\nwuxo_build_info{node=\"0\",version=\"2.0\",system=\"VS0000001\"} 1\n"), std::string::npos)
        << text;
    expect_promtool_accepts(file);

    // No slot comes for a day, yet the file is written again within a minute.
    double written = value(text, "wuxo_metrics_timestamp_seconds");
    EXPECT_TRUE(second->wait_for(
        [&](const std::string &) { return value(vlk::sim::read_file_if_exists(file), "wuxo_metrics_timestamp_seconds") > written; },
        std::chrono::seconds(65)));
}

}  // namespace
