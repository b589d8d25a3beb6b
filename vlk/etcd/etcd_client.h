// The etcd cluster as one client sees it: a gRPC channel per member and the member in use. Every
// call goes to the member in use, with a short deadline and etcd's require-leader metadata; a
// member that does not answer in time, breaks the connection or has no leader (cut off from its
// peers, or in an election) is left for the next one, for this call and the calls after it. A
// call that is refused outright (no space, too many operations, ...) is that member's answer and
// comes back at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "etcd_settings.h"

namespace vlk {

// An answer that says nothing about whether the call was applied: no answer in time, the
// connection lost with the call in it, or the call cancelled by us. Everything else, success or
// refusal, is the server's own word.
bool etcd_outcome_unknown(const grpc::Status &st);
// A call the member refused before handling it (it has no leader) or that never reached a member
// (no connection could be made): nothing of it was applied, so it may be made again elsewhere.
bool etcd_not_sent(const grpc::Status &st);
// "code: message", for log lines.
std::string etcd_status_text(const grpc::Status &st);
// Why the cluster refuses this client, naming the setting to look at; empty when the status is no
// refusal of the client's identity (a TLS handshake the member broke off, a user that is unknown,
// a wrong password, no user at all, or permission denied).
std::string etcd_refusal(const grpc::Status &st, const EtcdAccess &access);

class EtcdClient {
public:
    // Members are "[http[s]://]host:port", the host a name, an IPv4 address or an [IPv6 address];
    // names are resolved once, here, and a member's certificate is checked against the name as
    // given. Throws ConfigError when one does not resolve.
    explicit EtcdClient(const std::vector<std::string> &members, EtcdAccess access = {});

    // One try on one member: a healthy member answers in milliseconds, so a member that has not
    // answered by then is left (well inside a third of a lease's TTL).
    static constexpr std::chrono::milliseconds ATTEMPT_TIMEOUT{1200};
    // A call's whole budget, spread over tries on the members in turn.
    static constexpr std::chrono::milliseconds CALL_TIMEOUT{5000};
    static constexpr std::chrono::milliseconds READ_BUDGET{15000};

    // Whether a write whose outcome is unknown is made again through the next member: only when
    // making it twice changes nothing (the caller says so); a write that was not sent always is.
    enum class Repeat { if_not_sent, always };

    // Reads change nothing: asked again of the next member within the budget.
    grpc::Status range(const etcdserverpb::RangeRequest &req, etcdserverpb::RangeResponse *resp,
                       std::chrono::milliseconds budget = READ_BUDGET);
    grpc::Status txn(const etcdserverpb::TxnRequest &req, etcdserverpb::TxnResponse *resp,
                     std::chrono::milliseconds budget = CALL_TIMEOUT, Repeat repeat = Repeat::if_not_sent);
    grpc::Status put(const etcdserverpb::PutRequest &req, etcdserverpb::PutResponse *resp,
                     std::chrono::milliseconds budget = CALL_TIMEOUT, Repeat repeat = Repeat::if_not_sent);
    grpc::Status compact(int64_t revision, std::chrono::milliseconds budget = CALL_TIMEOUT);
    // One call of etcd's user and role administration, made as the other calls are.
    using AuthCall = std::function<grpc::Status(etcdserverpb::Auth::Stub &, grpc::ClientContext &)>;
    grpc::Status auth(const AuthCall &call, std::chrono::milliseconds budget = CALL_TIMEOUT);

    // Leases. `ttl` is what the lease has left in seconds; 0 or less when it is gone. A grant whose
    // answer was lost is asked again: the lease it may have made runs out unused. Renewals are the
    // lease keeper's (etcd_lease.h), on a stream of their own.
    grpc::Status lease_grant(int64_t ttl_seconds, int64_t *id, std::chrono::milliseconds budget = CALL_TIMEOUT);
    grpc::Status lease_revoke(int64_t id, std::chrono::milliseconds budget = CALL_TIMEOUT);
    grpc::Status lease_time_to_live(int64_t id, int64_t *ttl, std::chrono::milliseconds budget = CALL_TIMEOUT);

    // Streams (watches, keep-alives) are opened on the member in use; their owner moves the client
    // off a member whose stream broke or went unanswered, and opens the next one there.
    size_t members() const { return members_.size(); }
    int member_in_use() const { return current_.load(); }
    void move_off(int member);
    etcdserverpb::Watch::Stub &watch_stub(int member);
    etcdserverpb::Lease::Stub &lease_stub(int member);
    // etcd's require-leader metadata: a member without a leader refuses the call or ends the
    // stream instead of holding it. With an etcd user, the user's token goes with it.
    void require_leader(grpc::ClientContext &ctx);
    const EtcdAccess &access() const { return access_; }

private:
    struct Member {
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<etcdserverpb::KV::Stub> kv;
        std::unique_ptr<etcdserverpb::Watch::Stub> watch;
        std::unique_ptr<etcdserverpb::Lease::Stub> lease;
        std::unique_ptr<etcdserverpb::Auth::Stub> auth;
    };
    // Tries `call(member, ctx)` on the member in use and then the next ones until it is answered,
    // may not be repeated, or the budget is spent.
    template <class Call>
    grpc::Status attempts(std::chrono::milliseconds budget, Repeat repeat, Call call);
    // A token for the etcd user, replacing `stale` (the one a member called invalid: expired, or
    // lost with the member's restart) unless another thread replaced it already. Needs none
    // without a user.
    grpc::Status authenticate(const std::string &stale, std::chrono::milliseconds budget);
    // A token is asked for again this long after it was given, well before etcd's default TTL
    // (5 minutes) could run out, so a call rarely meets an expired one.
    static constexpr std::chrono::seconds TOKEN_RENEWAL{60};
    std::string token();
    // The token to replace before a call, when one is due: none yet (empty), or one held for
    // TOKEN_RENEWAL. Nothing without an etcd user.
    std::optional<std::string> token_due();

    std::vector<Member> members_;
    std::atomic<int> current_{0};
    const EtcdAccess access_;
    std::mutex token_mutex_;
    std::string token_;
    std::chrono::steady_clock::time_point token_since_;
};

// A watch on [key, range_end) from a revision on, open until cancelled or its stream breaks (the
// member it went to died, stalled or lost its leader); the owner then opens another, which goes
// to the next member.
class EtcdWatch {
public:
    EtcdWatch(EtcdClient &client, const std::string &key, const std::string &range_end, int64_t start_revision);
    ~EtcdWatch();
    // The next answer; false when the stream ended (broken, cancelled or the watch refused).
    bool next(etcdserverpb::WatchResponse *resp);
    // From any thread: makes a waiting next() return false.
    void cancel();
    grpc::ClientContext &context() { return ctx_; }

private:
    EtcdClient &client_;
    int member_;
    std::atomic<bool> cancelled_{false};
    grpc::ClientContext ctx_;
    std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> stream_;
};

// The first key after every key that starts with `prefix` (a range's end).
inline std::string etcd_prefix_end(std::string prefix)
{
    prefix.back()++;
    return prefix;
}

// The process's client for these members: made on first use, with the access settings of the
// environment (etcd_access_from_environment), and shared by every piece that needs it.
std::shared_ptr<EtcdClient> etcd_client_for(const std::vector<std::string> &members);

}  // namespace vlk
