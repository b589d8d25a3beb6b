// etcd out of space and back, as an operator meets it: a quota filled until etcd raises its alarm,
// then the space freed and the alarm disarmed ("etcdctl compact", "defrag", "alarm disarm").
#pragma once

#include <string>

#include "etcd/etcd_client.h"
#include "etcd_cluster.h"

namespace wuxo_test {

// Puts 1 MiB values under `prefix` until etcd refuses one for want of space; true once it has.
bool fill_until_out_of_space(vlk::EtcdClient &client, const std::string &prefix);
// Deletes the keys under `prefix`, compacts the history, defragments every member and disarms
// every alarm; true when each step was answered.
bool free_space(vlk::EtcdClient &client, const EtcdCluster &etcd, const std::string &prefix);
// The Txn requests the members have been sent so far, from their /metrics.
long long txn_requests(const EtcdCluster &etcd);

}  // namespace wuxo_test
