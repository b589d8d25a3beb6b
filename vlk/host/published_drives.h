// The drives every node's processes published on etcd, as this process's watch keeps them
// (etcd/watched_prefix.h). A key is <dir><node>/<WWN, 16 hex digits>/<lease, 16 hex digits>; it
// counts only when etcd holds it on the lease its name gives, so it goes when its publisher's lease
// does, and when its value reads as a drive. Anything else under the directory (a forged or
// lease-less key, a record this version cannot read, a publisher's sync key) is left out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../etcd/watched_prefix.h"
#include "drive_directory.h"

namespace vlk::host {

std::string hex16(uint64_t v);
// <node>/<wwn>/<lease> after the directory's prefix.
bool parse_drive_key(const std::string &rest, int *node, uint64_t *wwn, uint64_t *lease);

class PublishedDrives : public WatchedPrefix::Sink {
public:
    explicit PublishedDrives(std::string dir) : dir_(std::move(dir)) {}

    void clear() override;
    void put(const mvccpb::KeyValue &kv) override;
    void remove(const std::string &key) override;

    // The drives of every node but `node`, as published.
    std::vector<NodeDrive> other_nodes(int node) const;
    // What one publisher (`node`'s process on `lease`) has published: WWN -> the drive.
    std::map<uint64_t, LocalDrive> of_publisher(int node, uint64_t lease) const;

private:
    using Key = std::tuple<int, uint64_t, uint64_t>;  // node, WWN, lease
    bool key_of(const std::string &key, Key *out) const;

    std::string dir_;
    std::map<Key, LocalDrive> drives_;
};

}  // namespace vlk::host
