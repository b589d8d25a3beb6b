// Which node owns which drive. Every node knows the drives it sees itself; the directory puts them
// together with the other nodes' into the system's drives, each with its owners: the primary is the
// lowest-numbered node that sees the drive, the secondary the next one (-1 when no other node sees it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "udev_discovery.h"

namespace vlk::host {

// A drive as one node sees it.
struct NodeDrive {
    int node = -1;
    LocalDrive drive;
};

struct SystemDrive {
    LocalDrive drive;       // as its primary node sees it
    int primary = -1;
    int secondary = -1;     // -1: only the primary sees it
    int secondary_sg = -1;  // N of the secondary node's /dev/sgN for the drive
};

// The system's drives in the order of their primary node, then of its /dev/sgN. A node that sees
// a drive through several devices owns it once, through the lowest-numbered one.
std::vector<SystemDrive> assign_owners(std::vector<NodeDrive> seen);

class DriveDirectory {
public:
    virtual ~DriveDirectory() = default;
    // Makes `seen`, what this node sees now, known to the system, and gives the system's drives
    // (shared: an answer is kept while nothing changes); false with the reason in *why when the
    // other nodes' drives cannot be had.
    virtual bool system_drives(const std::vector<LocalDrive> &seen,
                               std::shared_ptr<const std::vector<SystemDrive>> *out, std::string *why) = 0;
};

// A node alone: primary of everything it sees, no secondary.
class LocalDriveDirectory : public DriveDirectory {
public:
    explicit LocalDriveDirectory(int node) : node_(node) {}
    bool system_drives(const std::vector<LocalDrive> &seen, std::shared_ptr<const std::vector<SystemDrive>> *out,
                       std::string *why) override;

private:
    int node_;
};

}  // namespace vlk::host
