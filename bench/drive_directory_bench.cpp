// A Linux node's disk-show on etcd, where every node publishes the drives it sees: what one
// disk-show costs once the node's view of the other nodes' keys is current, with nothing changed
// and with one drive changed on another node, at 4096 published keys (2 nodes x 2048 drives) and
// at 262,144 (64 nodes x 4096), on three loopback members. Each pair of nodes sees the same drives,
// as dual-ported drives are. The first disk-show (the whole read in pages, and the node's own
// publication) is timed once and shown as the counter cold_ms.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "etcd/etcd_client.h"
#include "etcd_cluster.h"
#include "host/etcd_drive_directory.h"
#include "host/host_pieces.h"
#include "host/published_drives.h"

namespace {

using namespace vlk::host;

wuxo_test::EtcdCluster *cluster = nullptr;
struct Setup;
std::map<std::pair<int, int>, std::unique_ptr<Setup>> *setups = nullptr;  // made by the first run of a size
const int OPS_PER_TXN = 64;
const int64_t PUBLISHER_TTL = 3600;  // the bench's publishers are not kept alive

LocalDrive drive_of(int pair, int i)
{
    LocalDrive d;
    d.sg_number = i;
    d.wwn = 0x5000C50000000000ull + ((uint64_t)pair << 16) + (uint64_t)i;
    d.vendor = "SEAGATE";
    d.product = "ST4000NM0023";
    d.revision = "0004";
    d.serial = "Z1Z" + std::to_string(pair) + "X" + std::to_string(i);
    d.in_enclosure = true;
    d.cage = (uint32_t)pair;
    d.slot = (uint32_t)i;
    d.cage_fw = "0110";
    return d;
}

// The asking node (node 0) and everything the other nodes published, for one size.
struct Setup {
    std::shared_ptr<vlk::EtcdClient> client;
    std::string prefix;
    std::vector<int64_t> leases;  // node -> its lease (node 0: none, it publishes itself)
    std::shared_ptr<std::vector<LocalDrive>> seen;
    std::unique_ptr<HostSystemManager> asking;
    EtcdDriveDirectory *directory = nullptr;
    double cold_ms = 0;
    int changes = 0;
};

// The disk-show call as the daemon makes it; the number of drives in the answer, -1 on failure.
long show(HostSystemManager &m)
{
    auto *req = static_cast<pdscmd_t *>(calloc(1, sizeof(pdscmd_t)));
    req->mc.mc_opcode = MCPD_SHOW;
    req->mc.mc_size = sizeof(pdscmd_t);
    req->pscmd_spec.ps_flags = PS_ALL;
    mcall_t *call = &req->mc;
    long n = m.management_call(&call) == 0 ? (long)reinterpret_cast<pdscmd_t *>(call)->pscmd_count : -1;
    if (n < 0)
        fprintf(stderr, "disk-show failed: %s\n", call->mc_ertxt);
    free(call);
    return n;
}

void put_drive(Setup &s, int node, const LocalDrive &d, etcdserverpb::TxnRequest *txn)
{
    auto *put = txn->add_success()->mutable_request_put();
    put->set_key(s.prefix + "drives/" + std::to_string(node) + "/" + hex16(d.wwn) + "/" +
                 hex16((uint64_t)s.leases[(size_t)node]));
    put->set_value(drive_record_text(d));
    put->set_lease(s.leases[(size_t)node]);
}

Setup &setup_for(int nodes, int per_node)
{
    auto &slot = (*setups)[{nodes, per_node}];
    if (slot)
        return *slot;
    slot = std::make_unique<Setup>();
    Setup &s = *slot;
    s.client = std::make_shared<vlk::EtcdClient>(std::vector<std::string>{
        cluster->endpoint(0), cluster->endpoint(1), cluster->endpoint(2)});
    s.prefix = "/bench/" + std::to_string(nodes) + "x" + std::to_string(per_node) + "/";
    s.leases.assign((size_t)nodes, 0);
    auto published = std::chrono::steady_clock::now();
    for (int node = 1; node < nodes; node++) {
        if (!s.client->lease_grant(PUBLISHER_TTL, &s.leases[(size_t)node]).ok())
            throw std::runtime_error("no lease");
        for (int i = 0; i < per_node; i += OPS_PER_TXN) {
            etcdserverpb::TxnRequest txn;
            for (int j = i; j < std::min(per_node, i + OPS_PER_TXN); j++)
                put_drive(s, node, drive_of(node / 2, j), &txn);
            etcdserverpb::TxnResponse done;
            if (!s.client->txn(txn, &done, std::chrono::seconds(30)).ok())
                throw std::runtime_error("publication failed");
        }
    }
    fprintf(stderr, "%d x %d: the other nodes' %d keys published in %.1f s\n", nodes, per_node,
            (nodes - 1) * per_node,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - published).count());

    s.seen = std::make_shared<std::vector<LocalDrive>>();
    for (int i = 0; i < per_node; i++)
        s.seen->push_back(drive_of(0, i));
    auto given = s.seen;
    auto local = std::make_shared<LocalDrives>([given] { return Discovery{*given, {}}; });
    s.asking = std::make_unique<HostSystemManager>(SystemIdentity{"bench", "B1", 1, 1, "4.2", ""}, 0, local);
    auto dir = std::make_unique<EtcdDriveDirectory>(s.client, s.prefix, 0);
    s.directory = dir.get();
    s.asking->set_directory(std::move(dir));
    auto cold = std::chrono::steady_clock::now();
    if (show(*s.asking) < 0)
        throw std::runtime_error("the first disk-show failed");
    s.cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold).count();
    return s;
}

void report(benchmark::State &state, Setup &s, long drives)
{
    int nodes = (int)state.range(0), per_node = (int)state.range(1);
    state.counters["keys"] = (double)nodes * per_node;
    state.counters["drives"] = (double)drives;
    state.counters["cold_ms"] = s.cold_ms;
    state.counters["whole_reads"] = s.directory->whole_reads();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["max_rss_MiB"] = (double)ru.ru_maxrss / 1024;
}

void BM_DiskShow(benchmark::State &state)
{
    Setup &s = setup_for((int)state.range(0), (int)state.range(1));
    long drives = 0;
    for (auto _ : state)
        if ((drives = show(*s.asking)) < 0)
            state.SkipWithError("disk-show failed");
    report(state, s, drives);
}

// Another node's process changes one drive's record (its firmware), as a firmware update does.
void BM_DiskShowAfterAChange(benchmark::State &state)
{
    Setup &s = setup_for((int)state.range(0), (int)state.range(1));
    long drives = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LocalDrive d = drive_of(0, s.changes % (int)state.range(1));
        d.revision = "R" + std::to_string(++s.changes);
        etcdserverpb::TxnRequest txn;
        put_drive(s, 1, d, &txn);
        etcdserverpb::TxnResponse done;
        if (!s.client->txn(txn, &done).ok())
            state.SkipWithError("the change failed");
        state.ResumeTiming();
        if ((drives = show(*s.asking)) < 0)
            state.SkipWithError("disk-show failed");
    }
    report(state, s, drives);
}

BENCHMARK(BM_DiskShow)->Args({2, 2048})->Args({64, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiskShowAfterAChange)->Args({2, 2048})->Args({64, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    wuxo_test::EtcdCluster members(3);
    if (!members.up())
        return 1;
    cluster = &members;
    std::map<std::pair<int, int>, std::unique_ptr<Setup>> made;
    setups = &made;
    benchmark::RunSpecifiedBenchmarks();
    made.clear();  // while the members still answer
    return 0;
}
