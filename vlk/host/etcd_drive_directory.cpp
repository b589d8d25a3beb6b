#include "etcd_drive_directory.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "../sim/kv_line.h"

namespace vlk::host {

namespace {
// etcd refuses a transaction of more than 128 operations (its default limit); a node's drives
// are published in batches well below it.
const int OPS_PER_TXN = 64;
// How long a disk-show waits for the view to bring its own write (a first whole read included).
const auto VIEW_TIMEOUT = std::chrono::milliseconds(15000);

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

bool same_record(const LocalDrive &a, const LocalDrive &b)
{
    if (std::tie(a.sg_number, a.vendor, a.product, a.revision, a.serial, a.in_enclosure) !=
        std::tie(b.sg_number, b.vendor, b.product, b.revision, b.serial, b.in_enclosure))
        return false;
    // Out of an enclosure its position and firmware are not written.
    return !a.in_enclosure || std::tie(a.cage, a.slot, a.cage_fw) == std::tie(b.cage, b.slot, b.cage_fw);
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
    : client_(std::move(client)),
      dir_(std::move(prefix) + "drives/"),
      node_(node),
      ttl_(ttl),
      published_(dir_, node),
      watched_(client_, dir_, published_)
{
}

EtcdDriveDirectory::~EtcdDriveDirectory() = default;  // the lease keeper revokes the lease

int64_t EtcdDriveDirectory::lease_id()
{
    std::lock_guard<std::mutex> g(m_);
    return lease_ && lease_->held() ? lease_->id() : 0;
}

void EtcdDriveDirectory::set_relay_address(const std::string &address)
{
    std::lock_guard<std::mutex> g(m_);
    relay_address_ = address;
}

bool EtcdDriveDirectory::serving(uint64_t wwn, std::vector<relay::RelayPeer> *out, std::string *why)
{
    out->clear();
    // The view as the watch keeps it: a node that went is gone from it once its lease is.
    auto read = [&] {
        for (auto &[node, address] : published_.serving(wwn))
            out->push_back(relay::RelayPeer{node, std::move(address)});
    };
    if (!watched_.read_at(0, VIEW_TIMEOUT, read, why)) {
        *why = "etcd: cannot read which nodes see the drive: " + *why;
        return false;
    }
    return true;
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

int64_t EtcdDriveDirectory::publish(int64_t lease, const std::vector<LocalDrive> &seen,
                                    const std::map<uint64_t, LocalDrive> &published,
                                    const std::string &relay_published, grpc::Status *failed)
{
    // Puts of what is new or changed, deletes of what is no longer seen.
    std::vector<etcdserverpb::RequestOp> ops;
    std::vector<LocalDrive> by_device = seen;
    std::stable_sort(by_device.begin(), by_device.end(),
                     [](const LocalDrive &a, const LocalDrive &b) { return a.sg_number < b.sg_number; });
    std::map<uint64_t, LocalDrive> gone = published;
    std::set<uint64_t> done;
    for (const LocalDrive &d : by_device) {
        if (!done.insert(d.wwn).second)
            continue;  // a drive on several devices is published once, through the first
        auto held = gone.find(d.wwn);
        bool same = held != gone.end() && same_record(held->second, d);
        if (held != gone.end())
            gone.erase(held);
        if (same)
            continue;
        etcdserverpb::RequestOp op;
        auto *put = op.mutable_request_put();
        put->set_key(dir_ + std::to_string(node_) + "/" + hex16(d.wwn) + "/" + hex16((uint64_t)lease));
        put->set_value(drive_record_text(d));
        put->set_lease(lease);
        ops.push_back(std::move(op));
    }
    for (const auto &[wwn, drive] : gone) {
        etcdserverpb::RequestOp op;
        op.mutable_request_delete_range()->set_key(dir_ + std::to_string(node_) + "/" + hex16(wwn) + "/" +
                                                   hex16((uint64_t)lease));
        ops.push_back(std::move(op));
    }
    std::string relay;
    {
        std::lock_guard<std::mutex> g(m_);
        relay = relay_address_;
    }
    if (!relay.empty() && relay != relay_published) {
        etcdserverpb::RequestOp op;
        auto *put = op.mutable_request_put();
        put->set_key(dir_ + "relay/" + std::to_string(node_) + "/" + hex16((uint64_t)lease));
        put->set_value(relay);
        put->set_lease(lease);
        ops.push_back(std::move(op));
    }
    // Last, the sync key: once the view shows this write, it shows all written before it.
    etcdserverpb::RequestOp sync;
    auto *touch = sync.mutable_request_put();
    touch->set_key(dir_ + "sync/" + hex16((uint64_t)lease));
    touch->set_lease(lease);
    ops.push_back(std::move(sync));

    int64_t revision = 0;
    for (size_t i = 0; i < ops.size(); i += OPS_PER_TXN) {
        etcdserverpb::TxnRequest txn;
        for (size_t j = i; j < std::min(ops.size(), i + OPS_PER_TXN); j++)
            *txn.add_success() = ops[j];
        etcdserverpb::TxnResponse done_txn;
        *failed = client_->txn(txn, &done_txn);
        if (!failed->ok())
            return 0;
        revision = done_txn.header().revision();
    }
    return revision;
}

bool EtcdDriveDirectory::system_drives(const std::vector<LocalDrive> &seen,
                                       std::shared_ptr<const std::vector<SystemDrive>> *out, std::string *why)
{
    std::lock_guard<std::mutex> g(publishing_);
    grpc::Status failed;
    // A second round only when the lease turned out gone on the server.
    for (int round = 0; round < 2; round++) {
        int64_t lease = current_lease(why);
        if (!lease)
            return false;
        // This process's own keys are current in the view once it is read: nobody else writes them.
        std::map<uint64_t, LocalDrive> published;
        std::string relay_published;
        auto mine = [&] {
            published = published_.of_publisher((uint64_t)lease);
            relay_published = published_.relay_of_publisher((uint64_t)lease);
        };
        if (!watched_.read_at(0, VIEW_TIMEOUT, mine, why)) {
            *why = "etcd: cannot read the system's drives: " + *why;
            return false;
        }
        int64_t written = publish(lease, seen, published, relay_published, &failed);
        if (written > 0) {
            auto compose = [&] {
                published_.set_own(seen);
                *out = published_.system_drives();
            };
            if (!watched_.read_at(written, VIEW_TIMEOUT, compose, why)) {
                *why = "etcd: cannot read the system's drives: " + *why;
                return false;
            }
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
