// The platform on a three-member loopback etcd against etcd's own floor, each pair measured side by
// side, round after round, in one run:
//   - a collection record read as the daemon makes it (read_pr_table_wuxo: lookup, transaction,
//     existence check, read, commit, release) against a bare linearizable read of 24 bytes;
//   - a record update as the daemon makes it after a pull (update_pr) against a bare put of 24 bytes;
//   - the event hand-out (fetch, acknowledge, free) against the bare range of the queue's first
//     key plus the delete fenced on the master key that it needs;
//   - wuxoctl status on a 4096-drive system with a record per drive, on etcd against SQLite.
// Each ratio is printed with its spread over the rounds and its bound.
//   usage: etcd_bench [rounds] [wuxoctl binary]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_system.h"
#include "etcd/etcd_client.h"
#include "etcd/etcd_settings.h"
#include "etcd_cluster.h"
#include "platform.h"
#include "record/prtable.h"
#include "sim/sim_pieces.h"
#include "vlk_evt.h"
#include "vlk_pr.h"
#include "vlk_sys.h"

namespace {

using Clock = std::chrono::steady_clock;
const int DRIVES = 4096;
const int RECORD_LEN = 24;  // one collection record
const int RECORD_OPS = 200;  // per side and round
const int EVENTS = 200;      // per side and round
const int STATUS_RUNS = 2;   // per repository and round
const int RECORDS_PER_COMMIT = 100;  // well inside etcd's 128 operations per transaction

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void fail(const char *what)
{
    fprintf(stderr, "etcd_bench: %s\n", what);
    exit(1);
}

// One pair's times, a round each, and the ratio's bound.
struct Pair {
    const char *what, *floor_what;
    double bound;
    bool at_least;  // a rate that must reach the bound, else a cost that must stay under it
    std::vector<double> mine, floor;
    std::vector<double> ratios() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < mine.size(); i++)
            r.push_back(at_least ? floor[i] / mine[i] : mine[i] / floor[i]);
        std::sort(r.begin(), r.end());
        return r;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool report(const Pair &p)
{
    std::vector<double> r = p.ratios();
    double ratio = median(r);
    bool ok = p.at_least ? ratio >= p.bound : ratio <= p.bound;
    printf("%-38s %9.3f ms   %-32s %9.3f ms   ratio %.2f (rounds %.2f-%.2f)   bound %s %.2f   %s\n", p.what,
           median(p.mine) * 1e3, p.floor_what, median(p.floor) * 1e3, ratio, r.front(), r.back(),
           p.at_least ? ">=" : "<=", p.bound, ok ? "ok" : "OVER");
    return ok;
}

// Every drive of the bench system gets a record, its pair 0 pulled by this node.
void fill_records(int drives)
{
    pr_tableid table;
    if (pr_lookup_table("wuxo", PRFLG_CREATE | PRFLG_REPLICATE, &table) != PR_SUCCESS)
        fail("no table");
    for (int first = 0; first < drives; first += RECORDS_PER_COMMIT) {
        pr_transid tid;
        if (pr_start_trans_retry(&table, 1, PR_MODE_RW, &tid, 8, 60) != PR_SUCCESS)
            fail("no transaction");
        for (int i = first; i < std::min(drives, first + RECORDS_PER_COMMIT); i++) {
            char key[20];
            snprintf(key, sizeof(key), "%016" PRIX64, (uint64_t)(0x502000A000000000ull + (uint64_t)i));
            log_rec_t rec{{0, 1}, {1700000000 + i, 0}};
            if (pr_set_entry(key, 16, &rec, sizeof(rec), tid, table) != PR_SUCCESS)
                fail("record not written");
        }
        if (pr_commit_trans(tid) != PR_SUCCESS)
            fail("records not committed");
    }
    pr_release_table(table);
}

// wuxoctl status as an operator runs it, its output thrown away; its exit status.
int run_status(const std::string &wuxoctl, bool on_etcd)
{
    std::string cmd = (on_etcd ? "" : "env -u VLK_ETCD -u VLK_ETCD_CACERT -u VLK_ETCD_CERT -u VLK_ETCD_KEY ") + wuxoctl + " status >/dev/null";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    // --tls: the members take clients over TLS only and want a client certificate (TLS's cost).
    wuxo_test::EtcdOptions options;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--tls")
            options.tls = options.client_cert_auth = true;
        else
            args.push_back(argv[i]);
    }
    int rounds = args.size() > 0 ? atoi(args[0].c_str()) : 5;
    std::string wuxoctl = args.size() > 1 ? args[1] : WUXOCTL_BIN;
    if (rounds < 1)
        fail("usage: etcd_bench [--tls] [rounds] [wuxoctl binary]");
    wuxo_bench::BenchSystem sys(DRIVES, 0);  // the system manager that names the prefix
    auto quiet = std::make_unique<wuxo_bench::QuietStdout>();  // the daemon's log lines
    fill_records(DRIVES);                    // on SQLite
    wuxo_test::EtcdCluster members(3, options);
    if (!members.up())
        return 1;
    setenv("VLK_ETCD", members.endpoints().c_str(), 1);
    if (options.tls) {
        wuxo_test::KeyPair client = members.ca().client("bench");
        setenv("VLK_ETCD_CACERT", members.ca().cert().c_str(), 1);
        setenv("VLK_ETCD_CERT", client.cert.c_str(), 1);
        setenv("VLK_ETCD_KEY", client.key.c_str(), 1);
    }
    vlk::reset_platform();
    fill_records(DRIVES);  // on etcd

    auto client = vlk::etcd_client_for(vlk::parse_etcd_members(members.endpoints()));
    etcdserverpb::PutRequest put;
    put.set_key("/bench/record");
    put.set_value(std::string(RECORD_LEN, 'x'));
    etcdserverpb::PutResponse put_resp;
    if (!client->put(put, &put_resp).ok())
        fail("bare put failed");
    etcdserverpb::RangeRequest get;
    get.set_key("/bench/record");

    const char *key = "502000A000000000";
    disk_t pd{};
    vlk::sim::fill_disk_record(sys.sys.drives[0], &pd);
    time_t pulled = 1700000000;

    // The master's event queue, and a bare one beside it fenced on a key of its own.
    wait_for_this_node_master();
    evt_consumer_handle_t handle = nullptr;
    if (evt_get_handle(&handle, CONSUMER_ACL) != EM_SUCCESS)
        fail("no consumer handle");
    evt_acl_t rec{};
    rec.hdr.type = 568;  // a drive firmware update
    rec.hdr.total_len = sizeof(rec);
    const std::string bare_queue = "/bench/q/", fence_key = "/bench/master";
    put.set_key(fence_key);
    if (!client->put(put, &put_resp).ok())
        fail("fence key not put");
    etcdserverpb::RangeRequest fence_get;
    fence_get.set_key(fence_key);
    etcdserverpb::RangeResponse fence_resp;
    if (!client->range(fence_get, &fence_resp).ok() || fence_resp.kvs_size() != 1)
        fail("fence key not read");
    const int64_t fence_created = fence_resp.kvs(0).create_revision();

    Pair read{"record read (read_pr_table_wuxo)", "bare linearizable read", 1.3, false, {}, {}};
    Pair update{"record update (update_pr)", "bare put", 1.6, false, {}, {}};
    Pair handout{"event hand-out (fetch, ack, free)", "bare range + fenced delete", 0.9, true, {}, {}};
    Pair status{"wuxoctl status, 4096 drives, etcd", "the same on SQLite", 2.0, false, {}, {}};
    int status_exit[2] = {-1, -1};

    auto read_record = [&] {
        log_rec_t r{{0, 1}, {0, 0}};
        vlk_u32 len = sizeof(r);
        if (read_pr_table_wuxo(key, &r, &len) != 0)
            fail("record read failed");
    };
    auto bare_read = [&] {
        etcdserverpb::RangeResponse resp;
        if (!client->range(get, &resp).ok())
            fail("bare read failed");
    };
    auto update_record = [&] {
        log_rec_t r{{0, 1}, {0, 0}};
        time_t replaced;
        if (record_pull_time(&r, RECORD_LEN, key, &pd, ++pulled, &replaced) != 0)
            fail("record update failed");
    };
    auto bare_put = [&] {
        put.set_key("/bench/record");
        put.set_value(std::string(RECORD_LEN, 'x'));
        if (!client->put(put, &put_resp).ok())
            fail("bare put failed");
    };
    auto queue_events = [&] {
        for (int i = 0; i < EVENTS; i++) {
            rec.acl_wwn = 0x5000000000000000ull + (vlk_u64)i;
            vlk::platform().events->post(CONSUMER_ACL, std::string(reinterpret_cast<char *>(&rec), sizeof(rec)));
            char name[32];
            snprintf(name, sizeof(name), "%020d", i);
            put.set_key(bare_queue + name);
            put.set_value(std::string(reinterpret_cast<char *>(&rec), sizeof(rec)));
            if (!client->put(put, &put_resp).ok())
                fail("bare queue put failed");
        }
    };
    auto hand_out = [&] {
        evt_t *e = nullptr;
        if (evt_get_next(handle, 0, 0, &e) != EM_SUCCESS || evt_ack(handle, e) != EM_SUCCESS)
            fail("fetch or acknowledgement failed");
        evt_free(e, e->total_len);
    };
    auto bare_hand_out = [&] {
        etcdserverpb::RangeRequest first;
        first.set_key(bare_queue);
        first.set_range_end(vlk::etcd_prefix_end(bare_queue));
        first.set_limit(1);
        etcdserverpb::RangeResponse got;
        if (!client->range(first, &got).ok() || got.kvs_size() != 1)
            fail("bare queue range failed");
        etcdserverpb::TxnRequest txn;
        auto *held = txn.add_compare();
        held->set_key(fence_key);
        held->set_target(etcdserverpb::Compare::CREATE);
        held->set_result(etcdserverpb::Compare::EQUAL);
        held->set_create_revision(fence_created);
        txn.add_success()->mutable_request_delete_range()->set_key(got.kvs(0).key());
        etcdserverpb::TxnResponse done;
        if (!client->txn(txn, &done).ok() || !done.succeeded())
            fail("bare fenced delete failed");
    };
    auto status_on_etcd = [&] { status_exit[1] = run_status(wuxoctl, true); };
    auto status_on_sqlite = [&] { status_exit[0] = run_status(wuxoctl, false); };

    for (int round = 0; round < rounds; round++) {
        // One call of each side in turn, the first side alternating, so that both meet the same
        // load of the machine; a round's figure is each side's mean.
        auto side_by_side = [&](Pair &p, int calls, const std::function<void()> &mine,
                                const std::function<void()> &floor) {
            double m = 0, f = 0;
            for (int i = 0; i < calls; i++) {
                for (int side = 0; side < 2; side++) {
                    bool mine_now = (side == 0) == ((i + round) % 2 == 0);
                    auto t0 = Clock::now();
                    (mine_now ? mine : floor)();
                    (mine_now ? m : f) += seconds_since(t0);
                }
            }
            p.mine.push_back(m / calls);
            p.floor.push_back(f / calls);
        };
        side_by_side(read, RECORD_OPS, read_record, bare_read);
        side_by_side(update, RECORD_OPS, update_record, bare_put);
        queue_events();
        side_by_side(handout, EVENTS, hand_out, bare_hand_out);
        side_by_side(status, STATUS_RUNS, status_on_etcd, status_on_sqlite);
    }
    if (status_exit[0] != status_exit[1] || status_exit[0] < 0 || status_exit[0] >= 64)
        fail("wuxoctl status did not answer alike on SQLite and etcd");

    quiet.reset();  // the figures go to the terminal
    printf("== etcd: the platform against etcd's own floor, 3 loopback members, %d rounds side by side\n", rounds);
    bool ok = true;
    for (const Pair *p : {&read, &update, &handout, &status})
        ok = report(*p) && ok;
    vlk::reset_platform();
    return ok ? 0 : 3;
}
