#include "etcd_drive_directory.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "../sim/kv_line.h"

namespace vlk::host {

namespace {
// etcd refuses a transaction of more than 128 operations (its default limit); a node's drives
// are published in batches well below it.
const int OPS_PER_TXN = 64;

std::string hex16(uint64_t v)
{
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, v);
    return text;
}

bool parse_hex16(const std::string &text, uint64_t *out)
{
    try {
        *out = sim::parse_u64(text, "key", 16);
        return text.size() == 16;
    } catch (const std::runtime_error &) {
        return false;
    }
}

// <node>/<wwn>/<lease> after the directory's prefix.
bool parse_key(const std::string &rest, int *node, uint64_t *wwn, uint64_t *lease)
{
    size_t a = rest.find('/');
    size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos)
        return false;
    try {
        uint64_t n = sim::parse_u64(rest.substr(0, a), "node", 10);
        if (n > 255)
            return false;
        *node = (int)n;
    } catch (const std::runtime_error &) {
        return false;
    }
    return parse_hex16(rest.substr(a + 1, b - a - 1), wwn) && parse_hex16(rest.substr(b + 1), lease);
}
}  // namespace

std::string drive_record_text(const LocalDrive &d)
{
    sim::KvLine l;
    l.kind = "drive";
    l.set("sg", std::to_string(d.sg_number));
    l.set("vendor", d.vendor);
    l.set("product", d.product);
    l.set("revision", d.revision);
    l.set("serial", d.serial);
    if (d.in_enclosure) {
        l.set("cage", std::to_string(d.cage));
        l.set("slot", std::to_string(d.slot));
        l.set("cage_fw", d.cage_fw);
    }
    return l.text();
}

bool parse_drive_record(const std::string &text, LocalDrive *out)
{
    try {
        std::vector<sim::KvLine> lines = sim::parse_kv_text(text);
        if (lines.size() != 1 || lines[0].kind != "drive")
            return false;
        const sim::KvLine &l = lines[0];
        auto field = [&](const char *key) {
            const std::string *v = l.find(key);
            return v ? *v : std::string();
        };
        const std::string *sg = l.find("sg");
        if (!sg)
            return false;
        LocalDrive d;
        d.sg_number = (int)sim::parse_u64(*sg, "sg", 10);
        d.vendor = field("vendor");
        d.product = field("product");
        d.revision = field("revision");
        d.serial = field("serial");
        if (const std::string *cage = l.find("cage")) {
            d.in_enclosure = true;
            d.cage = (uint32_t)sim::parse_u64(*cage, "cage", 10);
            d.slot = (uint32_t)sim::parse_u64(field("slot"), "slot", 10);
            d.cage_fw = field("cage_fw");
        }
        *out = d;
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

EtcdDriveDirectory::EtcdDriveDirectory(std::shared_ptr<EtcdClient> client, std::string prefix, int node,
                                       std::chrono::seconds ttl)
    : client_(std::move(client)), dir_(std::move(prefix) + "drives/"), node_(node), ttl_(ttl)
{
}

EtcdDriveDirectory::~EtcdDriveDirectory() = default;  // the lease keeper revokes the lease

int64_t EtcdDriveDirectory::lease_id()
{
    std::lock_guard<std::mutex> g(m_);
    return lease_ && lease_->held() ? lease_->id() : 0;
}

int64_t EtcdDriveDirectory::current_lease(std::string *why)
{
    std::unique_ptr<EtcdLease> lost;
    {
        std::lock_guard<std::mutex> g(m_);
        // A lease past its deadline may be gone on the server with the keys on it.
        if (lease_ && lease_->held())
            return lease_->id();
        lost = std::move(lease_);
    }
    lost.reset();
    grpc::Status refused;
    std::unique_ptr<EtcdLease> lease = EtcdLease::grant(client_, ttl_, &refused);
    if (!lease) {
        *why = "etcd grants no lease for this node's drives: " + refused.error_message();
        return 0;
    }
    std::lock_guard<std::mutex> g(m_);
    lease_ = std::move(lease);
    return lease_->id();
}

void EtcdDriveDirectory::lease_gone(int64_t lease)
{
    std::lock_guard<std::mutex> g(m_);
    if (lease_ && lease_->id() == lease)
        lease_->note_gone();
}

bool EtcdDriveDirectory::publish_and_read(int64_t lease, const std::vector<LocalDrive> &seen,
                                          std::vector<NodeDrive> *others, grpc::Status *failed)
{
    etcdserverpb::RangeRequest get;
    get.set_key(dir_);
    get.set_range_end(etcd_prefix_end(dir_));
    etcdserverpb::RangeResponse got;
    *failed = client_->range(get, &got);
    if (!failed->ok())
        return false;
    std::map<std::string, std::string> mine;  // this process's keys and what they hold
    for (const auto &kv : got.kvs()) {
        int node;
        uint64_t wwn, key_lease;
        if (!parse_key(kv.key().substr(dir_.size()), &node, &wwn, &key_lease))
            continue;
        if (node == node_) {
            // What this node sees is `seen`; other processes' keys of this node say nothing more.
            if (key_lease == (uint64_t)lease)
                mine[kv.key()] = kv.value();
            continue;
        }
        NodeDrive d{node, {}};
        if (!parse_drive_record(kv.value(), &d.drive))
            continue;  // not a record this version reads: that node's drive is left out
        d.drive.wwn = wwn;
        others->push_back(d);
    }

    // Puts of what is new or changed, deletes of what is no longer seen.
    std::vector<etcdserverpb::RequestOp> ops;
    std::vector<LocalDrive> by_device = seen;
    std::stable_sort(by_device.begin(), by_device.end(),
                     [](const LocalDrive &a, const LocalDrive &b) { return a.sg_number < b.sg_number; });
    std::set<uint64_t> published;
    for (const LocalDrive &d : by_device) {
        if (!published.insert(d.wwn).second)
            continue;  // a drive on several devices is published once, through the first
        std::string key = dir_ + std::to_string(node_) + "/" + hex16(d.wwn) + "/" + hex16((uint64_t)lease);
        std::string value = drive_record_text(d);
        auto held = mine.find(key);
        bool same = held != mine.end() && held->second == value;
        if (held != mine.end())
            mine.erase(held);
        if (same)
            continue;
        etcdserverpb::RequestOp op;
        auto *put = op.mutable_request_put();
        put->set_key(key);
        put->set_value(value);
        put->set_lease(lease);
        ops.push_back(std::move(op));
    }
    for (const auto &[key, value] : mine) {
        etcdserverpb::RequestOp op;
        op.mutable_request_delete_range()->set_key(key);
        ops.push_back(std::move(op));
    }
    for (size_t i = 0; i < ops.size(); i += OPS_PER_TXN) {
        etcdserverpb::TxnRequest txn;
        for (size_t j = i; j < std::min(ops.size(), i + OPS_PER_TXN); j++)
            *txn.add_success() = ops[j];
        etcdserverpb::TxnResponse done;
        *failed = client_->txn(txn, &done);
        if (!failed->ok())
            return false;
    }
    return true;
}

bool EtcdDriveDirectory::system_drives(const std::vector<LocalDrive> &seen, std::vector<SystemDrive> *out,
                                       std::string *why)
{
    std::lock_guard<std::mutex> g(publishing_);
    grpc::Status failed;
    // A second round only when the lease turned out gone on the server.
    for (int round = 0; round < 2; round++) {
        int64_t lease = current_lease(why);
        if (!lease)
            return false;
        std::vector<NodeDrive> all;
        if (publish_and_read(lease, seen, &all, &failed)) {
            for (const LocalDrive &d : seen)
                all.push_back(NodeDrive{node_, d});
            *out = assign_owners(std::move(all));
            return true;
        }
        if (failed.error_code() != grpc::StatusCode::NOT_FOUND)
            break;
        lease_gone(lease);
    }
    *why = "etcd: cannot publish this node's drives: " + failed.error_message();
    return false;
}

}  // namespace vlk::host
