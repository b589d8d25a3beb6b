// The drives every node's processes published on etcd, as this process's watch keeps them
// (etcd/watched_prefix.h), and the system's drives with their owners composed from them. A key is
// <dir><node>/<WWN, 16 hex digits>/<lease, 16 hex digits>; it counts only when etcd holds it on
// the lease its name gives, so it goes when its publisher's lease does, and when its value reads
// as a drive. Anything else under the directory (a forged or lease-less key, a record this version
// cannot read, a publisher's sync key) is left out.
//
// A node's serving process also publishes where its drive-command relay listens,
// <dir>relay/<node>/<lease, 16 hex digits> = host:port, on the same lease: a node with such a key
// is live and takes the commands for the drives it sees.
//
// This node's own drives are what it sees (set_own), not what its processes published. Owners are
// kept drive by drive as keys come and go, so a change costs its drive, not the system's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "../etcd/watched_prefix.h"
#include "drive_directory.h"

namespace vlk::host {

std::string hex16(uint64_t v);
// <node>/<wwn>/<lease> after the directory's prefix.
bool parse_drive_key(const std::string &rest, int *node, uint64_t *wwn, uint64_t *lease);

class PublishedDrives : public WatchedPrefix::Sink {
public:
    PublishedDrives(std::string dir, int own_node) : dir_(std::move(dir)), own_node_(own_node) {}

    void clear() override;
    void put(const mvccpb::KeyValue &kv) override;
    void remove(const std::string &key) override;

    // What this node sees now.
    void set_own(const std::vector<LocalDrive> &seen);
    // What this node's process on `lease` has published: WWN -> the drive.
    std::map<uint64_t, LocalDrive> of_publisher(uint64_t lease) const;
    // The system's drives as assign_owners orders them; the same answer while nothing changed.
    std::shared_ptr<const std::vector<SystemDrive>> system_drives();
    // The nodes that see a drive, lowest first, each with its relay's address ("" when it
    // published none).
    std::vector<std::pair<int, std::string>> serving(uint64_t wwn) const;
    // The relay address this node's process on `lease` has published, "" when none.
    std::string relay_of_publisher(uint64_t lease) const;

private:
    using Key = std::tuple<int, uint64_t, uint64_t>;  // node, WWN, lease
    bool key_of(const std::string &key, Key *out) const;
    // <dir>relay/<node>/<lease>
    bool relay_key_of(const std::string &key, std::pair<int, uint64_t> *out) const;
    std::string relay_address(int node) const;

    // One node's view of a drive, through one device; ordered as assign_owners takes them.
    using View = std::tuple<int, int, uint64_t>;  // node, /dev/sgN, lease (0: this node's own)
    struct Owned {
        const LocalDrive *drive;  // the primary's view
        int primary, secondary, secondary_sg;
    };
    using Place = std::tuple<int, int, uint64_t>;  // primary, its /dev/sgN, WWN: the answer's order
    void add_view(uint64_t wwn, const View &v, const LocalDrive *d);
    void drop_view(uint64_t wwn, const View &v);
    void reassign(uint64_t wwn);

    std::string dir_;
    int own_node_;
    std::map<Key, LocalDrive> published_;             // every key that counts
    std::map<std::pair<uint64_t, int>, LocalDrive> own_;  // (WWN, /dev/sgN) -> what this node sees
    std::unordered_map<uint64_t, std::map<View, const LocalDrive *>> views_;  // by WWN
    std::unordered_map<uint64_t, Place> placed_;      // WWN -> its place in `owned_`
    std::map<Place, Owned> owned_;
    std::shared_ptr<const std::vector<SystemDrive>> answer_;  // null when `owned_` changed since
    std::map<std::pair<int, uint64_t>, std::string> relays_;  // (node, lease) -> host:port
};

}  // namespace vlk::host
