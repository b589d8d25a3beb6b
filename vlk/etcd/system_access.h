// Least privilege for one system on a shared etcd: a role that may read and write the system's
// own keys and nothing else, and a user for its nodes holding that role.
#pragma once

#include <string>
#include <vector>

#include "etcd_client.h"

namespace vlk {

struct SystemAccess {
    std::string prefix;    // the system's keys, ending in '/'
    std::string user;      // the nodes' etcd user: by this name, or a client certificate's common name
    std::string password;  // empty: the user has none and signs in by its certificate only
    bool enable_auth = false;  // also turn authentication on (made a root user first when there is none)
};

// The role's name for a prefix: its path with '-' for '/', e.g. "wuxo-SYS01" for /wuxo/SYS01/.
std::string system_role(const std::string &prefix);

// Makes (or completes) the role, its permissions, the user and the grant, through a client with
// the rights to do so (the root user), and says what it did, one line each. What exists already
// is left as it is and said so. Throws std::runtime_error with etcd's word when a step fails.
std::vector<std::string> set_up_system_access(EtcdClient &client, const SystemAccess &access);

}  // namespace vlk
