// The drive directory on etcd. Each process of a node publishes the drives the node sees, one key
// per drive, <prefix>drives/<node>/<WWN, 16 hex digits>/<lease, 16 hex digits>, on a lease of its
// own kept alive by a lease keeper (EtcdLease); the value is what the disk-show record needs of the drive. A
// process that ends (or stalls past its lease) drops out with its keys, so the drives it saw go to
// the next node that sees them. Only keys that etcd holds on the lease their name gives count
// (published_drives.h).
//
// Every node's keys are read through a view that a watch keeps (etcd/watched_prefix.h): read whole
// once, then changed by events. Each disk-show writes only what changed in what the node sees,
// together with a put of its sync key (<prefix>drives/sync/<lease>), and answers once the watch
// has brought that write: the answer holds everything written before the disk-show began.
//
// The lease is not mastership's: every node publishes from its first disk-show whether or not it
// campaigns or wins, and a lost lease is simply replaced at the next disk-show, while a lost
// mastership ends the process. Keys carry the lease, so two processes of one node (the daemon and
// a tool that asks for the disk-show answer) never remove each other's keys.
//
// The process that serves the node's drives to the other nodes (relay/) publishes its relay's
// address with its drives, <prefix>drives/relay/<node>/<lease> on the same lease, and the
// directory tells a sender which live nodes see a drive and where their relays listen.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../etcd/etcd_client.h"
#include "../etcd/watched_prefix.h"
#include "../etcd/etcd_lease.h"
#include "../relay/relay_peers.h"
#include "drive_directory.h"
#include "published_drives.h"

namespace vlk::host {

class EtcdDriveDirectory : public DriveDirectory, public relay::RelayPeers {
public:
    static constexpr std::chrono::seconds DEFAULT_TTL{5};
    EtcdDriveDirectory(std::shared_ptr<EtcdClient> client, std::string prefix, int node,
                       std::chrono::seconds ttl = DEFAULT_TTL);
    ~EtcdDriveDirectory() override;  // revokes the lease: this process's keys go at once

    bool system_drives(const std::vector<LocalDrive> &seen, std::shared_ptr<const std::vector<SystemDrive>> *out,
                       std::string *why) override;

    // Where this process's relay listens (host:port), published from the next disk-show on.
    void set_relay_address(const std::string &address);
    bool serving(uint64_t wwn, std::vector<relay::RelayPeer> *out, std::string *why) override;

    // The lease this process publishes on; 0 before the first publication or after it was lost.
    int64_t lease_id();
    // Whole reads of every node's keys so far: one at the first disk-show, one more after each
    // lost watch; none for a disk-show.
    int whole_reads() { return watched_.reads(); }

private:
    // The lease to publish on, granted when there is none or the last one was lost; 0 with the
    // reason when etcd refuses.
    int64_t current_lease(std::string *why);
    // A write on `lease` was refused as on a lease that no longer exists.
    void lease_gone(int64_t lease);
    // Writes what changed between `seen` and `published` (this process's keys on `lease`), and the
    // sync key; the revision of the last write, or 0 with the reason.
    int64_t publish(int64_t lease, const std::vector<LocalDrive> &seen,
                    const std::map<uint64_t, LocalDrive> &published, const std::string &relay_published,
                    grpc::Status *failed);

    std::shared_ptr<EtcdClient> client_;
    std::string dir_;  // <prefix>drives/
    int node_;
    std::chrono::seconds ttl_;

    std::mutex publishing_;  // one disk-show's publication at a time
    PublishedDrives published_;
    WatchedPrefix watched_;  // keeps `published_`

    std::mutex m_;  // guards the lease and the relay's address
    std::unique_ptr<EtcdLease> lease_;
    std::string relay_address_;
};

// The value of a drive's key, and back; false when the text is not one.
std::string drive_record_text(const LocalDrive &d);
bool parse_drive_record(const std::string &text, LocalDrive *out);
// True when both drives' records would be the same text.
bool same_record(const LocalDrive &a, const LocalDrive &b);

}  // namespace vlk::host
