// Which nodes take the commands for a drive, and where their relays listen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlk::relay {

struct RelayPeer {
    int node = -1;
    std::string address;  // host:port of its relay; "" when it serves none (not live)
};

class RelayPeers {
public:
    virtual ~RelayPeers() = default;
    // The nodes that see the drive now, lowest first; false with the reason when that cannot be known.
    virtual bool serving(uint64_t wwn, std::vector<RelayPeer> *out, std::string *why) = 0;
};

}  // namespace vlk::relay
