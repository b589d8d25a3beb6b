// One gRPC channel to an etcd cluster, given every member's address, so that calls go on through
// another member when the one in use dies. Calls wait for a connection up to their deadline.
#pragma once

#include <chrono>
#include <cstdint>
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
    grpc::Status compact(int64_t revision, std::chrono::milliseconds timeout = CALL_TIMEOUT);

    // Leases. `ttl` is what the lease has left in seconds; 0 or less when it is gone.
    grpc::Status lease_grant(int64_t ttl_seconds, int64_t *id, std::chrono::milliseconds timeout = CALL_TIMEOUT);
    grpc::Status lease_revoke(int64_t id, std::chrono::milliseconds timeout = CALL_TIMEOUT);
    grpc::Status lease_time_to_live(int64_t id, int64_t *ttl, std::chrono::milliseconds timeout = CALL_TIMEOUT);
    // One renewal: a stream of its own that ends with the call, so a member that dies or stalls
    // under it costs one round, never a stream stuck on it.
    grpc::Status lease_keep_alive(int64_t id, int64_t *ttl, std::chrono::milliseconds timeout);

    etcdserverpb::Watch::Stub &watch_stub() { return *watch_; }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<etcdserverpb::KV::Stub> kv_;
    std::unique_ptr<etcdserverpb::Watch::Stub> watch_;
    std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
};

// A watch on [key, range_end) from a revision on, open until cancelled or its stream breaks (the
// member it went to died); the owner then opens another.
class EtcdWatch {
public:
    EtcdWatch(EtcdClient &client, const std::string &key, const std::string &range_end, int64_t start_revision);
    ~EtcdWatch();
    // The next answer; false when the stream ended (broken, cancelled or the watch refused).
    bool next(etcdserverpb::WatchResponse *resp);
    // From any thread: makes a waiting next() return false.
    void cancel() { ctx_.TryCancel(); }
    grpc::ClientContext &context() { return ctx_; }

private:
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream_;
};

// The first key after every key that starts with `prefix` (a range's end).
inline std::string etcd_prefix_end(std::string prefix)
{
    prefix.back()++;
    return prefix;
}

// The process's client for these members: made on first use, shared by every piece that needs it.
std::shared_ptr<EtcdClient> etcd_client_for(const std::vector<std::string> &members);

}  // namespace vlk
