// One gRPC channel to an etcd cluster, given every member's address, so that calls go on through
// another member when the one in use dies. Calls wait for a connection up to their deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace vlk {

class EtcdClient {
public:
    // Members are "host:port"; host names are resolved once, here. Throws ConfigError when one
    // does not resolve.
    explicit EtcdClient(const std::vector<std::string> &members);

    // One call's deadline; a read is asked again within its budget, long enough for the channel to
    // drop a stalled member (an unanswered keep-alive ping) and move to another.
    static constexpr std::chrono::milliseconds CALL_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds READ_BUDGET{15000};
    grpc::Status range(const etcdserverpb::RangeRequest &req, etcdserverpb::RangeResponse *resp,
                       std::chrono::milliseconds budget = READ_BUDGET);
    grpc::Status txn(const etcdserverpb::TxnRequest &req, etcdserverpb::TxnResponse *resp,
                     std::chrono::milliseconds timeout = CALL_TIMEOUT);
    grpc::Status put(const etcdserverpb::PutRequest &req, etcdserverpb::PutResponse *resp,
                     std::chrono::milliseconds timeout = CALL_TIMEOUT);

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<etcdserverpb::KV::Stub> kv_;
};

// The process's client for these members: made on first use, shared by every piece that needs it.
std::shared_ptr<EtcdClient> etcd_client_for(const std::vector<std::string> &members);

}  // namespace vlk
