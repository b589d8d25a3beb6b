// Who campaigns for master: a key under <prefix>master/ is a node's candidacy only when its name is
// the lease it is put on (16 hex digits), etcd holds it on that lease (so it goes when the lease
// does), and its value is a node number. Anything else there, a forged or leftover key or another
// system's keys under a prefix that overlaps this one, is ignored and reported once.
#pragma once

#include <cstdint>
#include <string>

#include "etcd_client.h"

namespace vlk {

struct MasterCandidate {
    std::string key;  // empty: nobody campaigns
    int node = -1;
    int64_t lease = 0;
    int64_t create_revision = 0;
};

// One key under `dir` read as a candidacy; false with the reason when it is none.
bool master_candidate_of(const mvccpb::KeyValue &kv, const std::string &dir, MasterCandidate *out, std::string *why);

// The oldest candidacy under `dir` by creation (an empty key when there is none), read at one
// revision, given in *revision. False when etcd does not answer.
bool oldest_master_candidate(EtcdClient &client, const std::string &dir, MasterCandidate *out, int64_t *revision);

}  // namespace vlk
