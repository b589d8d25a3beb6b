// The platform on a three-member loopback etcd: a collection record's read-modify-write
// transaction through the platform against a bare etcd put of the same 24 bytes, the floor that
// the members' disk writes set (prints the ratio of the two); and the event queue handing out and
// acknowledging a system upgrade's worth of events, one per drive, as the master.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "bench_system.h"
#include "etcd/etcd_client.h"
#include "etcd/etcd_settings.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "vlk_evt.h"
#include "vlk_pr.h"
#include "vlk_sys.h"

namespace {

const int RECORD_LEN = 24;  // one collection record
wuxo_test::EtcdCluster *cluster = nullptr;

void BM_BareEtcdPut(benchmark::State &state)
{
    auto client = vlk::etcd_client_for(vlk::parse_etcd_members(cluster->endpoints()));
    etcdserverpb::PutRequest req;
    req.set_key("/bench/put");
    req.set_value(std::string(RECORD_LEN, 'x'));
    for (auto _ : state) {
        etcdserverpb::PutResponse resp;
        if (!client->put(req, &resp).ok())
            state.SkipWithError("put failed");
    }
}
BENCHMARK(BM_BareEtcdPut)->UseRealTime();

int bump_record(pr_transid tid, pr_tableid *tables, void *)
{
    unsigned char rec[RECORD_LEN] = {};
    vlk_u32 len = sizeof(rec);
    int exists = 0;
    if (pr_key_exists("00000000DEADBEEF", 16, &exists, tid, tables[0]) != PR_SUCCESS)
        return PR_TRANS_ROLLBACK;
    if (exists && pr_read_value("00000000DEADBEEF", 16, rec, &len, tid, tables[0]) != PR_SUCCESS)
        return PR_TRANS_ROLLBACK;
    rec[8]++;
    return pr_set_entry("00000000DEADBEEF", 16, rec, sizeof(rec), tid, tables[0]) == PR_SUCCESS ? PR_TRANS_COMMIT
                                                                                                : PR_TRANS_ROLLBACK;
}

void BM_RecordReadModifyWrite(benchmark::State &state)
{
    pr_tableid table;
    if (pr_lookup_table("wuxo", PRFLG_CREATE | PRFLG_REPLICATE, &table) != PR_SUCCESS) {
        state.SkipWithError("no table");
        return;
    }
    for (auto _ : state) {
        if (pr_run_trans(&table, 1, PR_MODE_RW, 8, 60, 3, bump_record, nullptr) != PR_SUCCESS)
            state.SkipWithError("transaction failed");
    }
    pr_release_table(table);
}
BENCHMARK(BM_RecordReadModifyWrite)->UseRealTime();

// Queued outside the timing, then fetched and acknowledged one by one as the daemon does.
void BM_EventHandOut(benchmark::State &state)
{
    const int events = (int)state.range(0);
    wait_for_this_node_master();
    evt_consumer_handle_t h = nullptr;
    if (evt_get_handle(&h, CONSUMER_ACL) != EM_SUCCESS) {
        state.SkipWithError("no consumer handle");
        return;
    }
    evt_acl_t rec{};
    rec.hdr.type = 568;  // a drive firmware update
    rec.hdr.total_len = sizeof(rec);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < events; i++) {
            rec.acl_wwn = 0x5000000000000000ull + (vlk_u64)i;
            vlk::platform().events->post(CONSUMER_ACL, std::string(reinterpret_cast<char *>(&rec), sizeof(rec)));
        }
        state.ResumeTiming();
        for (int i = 0; i < events; i++) {
            evt_t *e = nullptr;
            if (evt_get_next(h, 0, 0, &e) != EM_SUCCESS || evt_ack(h, e) != EM_SUCCESS) {
                state.SkipWithError("fetch or acknowledgement failed");
                return;
            }
            evt_free(e, e->total_len);
        }
    }
    state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_EventHandOut)->Arg(1024)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the mean real time per iteration of each benchmark over its repetitions, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    double mean(const std::string &name) { return runs_[name] ? total_[name] / runs_[name] : 0; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With --benchmark_report_aggregates_only only the aggregates come here: take their mean.
        for (const Run &r : runs) {
            bool aggregate_mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if (aggregate_mean) {
                total_[r.run_name.str()] = r.GetAdjustedRealTime();
                runs_[r.run_name.str()] = 1;
            } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !seen_mean_.count(r.run_name.str())) {
                total_[r.run_name.str()] += r.GetAdjustedRealTime();
                runs_[r.run_name.str()]++;
            }
            if (aggregate_mean)
                seen_mean_.insert(r.run_name.str());
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double> total_;
    std::map<std::string, int> runs_;
    std::set<std::string> seen_mean_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // --tls: the members take clients over TLS only and want a client certificate (TLS's cost).
    wuxo_test::EtcdOptions options;
    options.tls = options.client_cert_auth = argc > 1 && std::string(argv[1]) == "--tls";
    wuxo_bench::BenchSystem sys(0, 0);  // the system manager that names the prefix
    wuxo_test::EtcdCluster members(3, options);
    if (!members.up())
        return 1;
    cluster = &members;
    setenv("VLK_ETCD", members.endpoints().c_str(), 1);
    if (options.tls) {
        wuxo_test::KeyPair client = members.ca().client("bench");
        setenv("VLK_ETCD_CACERT", members.ca().cert().c_str(), 1);
        setenv("VLK_ETCD_CERT", client.cert.c_str(), 1);
        setenv("VLK_ETCD_KEY", client.key.c_str(), 1);
    }
    vlk::reset_platform();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double put = reporter.mean("BM_BareEtcdPut/real_time");
    double rmw = reporter.mean("BM_RecordReadModifyWrite/real_time");
    if (put > 0 && rmw > 0)
        printf("record read-modify-write / bare put: %.2f\n", rmw / put);
    vlk::reset_platform();
    return 0;
}
