// Every system on a shared etcd marks the prefix it keeps its keys under: <prefix>system holds its
// identity, made when absent. A system whose prefix lies inside another marked system's (one of
// the '/'-ended beginnings of its prefix carries a marker) would have its keys read as that
// system's: its campaign keys as candidacies, its queue as events. It is refused at start.
#pragma once

#include <string>
#include <vector>

#include "etcd_client.h"

namespace vlk {

// "/a/b/c/" -> {"/", "/a/", "/a/b/"}: where a system that holds this prefix's keys would mark itself.
std::vector<std::string> enclosing_prefixes(const std::string &prefix);

// Marks `prefix` as this system's, waiting while etcd does not answer. Throws ConfigError when the
// prefix lies inside another marked system's.
void claim_etcd_prefix(EtcdClient &client, const std::string &prefix, const std::string &identity);

}  // namespace vlk
