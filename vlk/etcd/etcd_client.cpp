#include "etcd_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "../platform.h"

namespace vlk {

namespace {
// "ipv4:a:p,b:p": gRPC's static list of addresses, tried in order (pick_first).
std::string channel_target(const std::vector<std::string> &members)
{
    std::string target = "ipv4:";
    for (const std::string &m : members) {
        size_t colon = m.rfind(':');
        std::string host = m.substr(0, colon), port = m.substr(colon + 1);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            throw ConfigError("VLK_ETCD: cannot resolve " + host + " to an IPv4 address");
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, ip, sizeof(ip));
        freeaddrinfo(res);
        target += (target.size() > 5 ? "," : "") + std::string(ip) + ":" + port;
    }
    return target;
}

const auto RETRY_PAUSE = std::chrono::milliseconds(20);

void prepare(grpc::ClientContext &ctx, std::chrono::milliseconds timeout)
{
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    ctx.set_wait_for_ready(true);  // while the channel moves to another member
}
}  // namespace

EtcdClient::EtcdClient(const std::vector<std::string> &members)
{
    grpc::ChannelArguments args;
    // Find a returning member quickly after all were down, and give up quickly on a member that
    // takes the connection but never answers (a stalled process), to try the next.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
    // A member that stops answering while calls wait on it is dropped after a ping goes
    // unanswered. etcd refuses pings more often than every 5 s.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
    channel_ = grpc::CreateCustomChannel(channel_target(members), grpc::InsecureChannelCredentials(), args);
    kv_ = etcdserverpb::KV::NewStub(channel_);
    watch_ = etcdserverpb::Watch::NewStub(channel_);
    lease_ = etcdserverpb::Lease::NewStub(channel_);
}

grpc::Status EtcdClient::range(const etcdserverpb::RangeRequest &req, etcdserverpb::RangeResponse *resp,
                               std::chrono::milliseconds budget)
{
    // A read changes nothing, so one lost with the member that was answering it, or left
    // unanswered by a member that stalled, is asked again (of the next member) within the budget.
    auto give_up = std::chrono::steady_clock::now() + budget;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        grpc::ClientContext ctx;
        prepare(ctx, std::min(left, CALL_TIMEOUT));
        grpc::Status st = kv_->Range(&ctx, req, resp);
        bool lost = st.error_code() == grpc::StatusCode::UNAVAILABLE ||
                    st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
        if (!lost || std::chrono::steady_clock::now() + RETRY_PAUSE >= give_up)
            return st;
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
}

grpc::Status EtcdClient::txn(const etcdserverpb::TxnRequest &req, etcdserverpb::TxnResponse *resp,
                             std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    return kv_->Txn(&ctx, req, resp);
}

grpc::Status EtcdClient::put(const etcdserverpb::PutRequest &req, etcdserverpb::PutResponse *resp,
                             std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    return kv_->Put(&ctx, req, resp);
}

grpc::Status EtcdClient::compact(int64_t revision, std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    etcdserverpb::CompactionRequest req;
    req.set_revision(revision);
    etcdserverpb::CompactionResponse resp;
    return kv_->Compact(&ctx, req, &resp);
}

grpc::Status EtcdClient::lease_grant(int64_t ttl_seconds, int64_t *id, std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    etcdserverpb::LeaseGrantRequest req;
    req.set_ttl(ttl_seconds);
    etcdserverpb::LeaseGrantResponse resp;
    grpc::Status st = lease_->LeaseGrant(&ctx, req, &resp);
    if (st.ok() && !resp.error().empty())
        return grpc::Status(grpc::StatusCode::UNKNOWN, resp.error());
    *id = resp.id();
    return st;
}

grpc::Status EtcdClient::lease_revoke(int64_t id, std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(id);
    etcdserverpb::LeaseRevokeResponse resp;
    return lease_->LeaseRevoke(&ctx, req, &resp);
}

grpc::Status EtcdClient::lease_time_to_live(int64_t id, int64_t *ttl, std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    etcdserverpb::LeaseTimeToLiveRequest req;
    req.set_id(id);
    etcdserverpb::LeaseTimeToLiveResponse resp;
    grpc::Status st = lease_->LeaseTimeToLive(&ctx, req, &resp);
    *ttl = resp.ttl();
    return st;
}

grpc::Status EtcdClient::lease_keep_alive(int64_t id, int64_t *ttl, std::chrono::milliseconds timeout)
{
    grpc::ClientContext ctx;
    prepare(ctx, timeout);
    auto stream = lease_->LeaseKeepAlive(&ctx);
    etcdserverpb::LeaseKeepAliveRequest req;
    req.set_id(id);
    etcdserverpb::LeaseKeepAliveResponse resp;
    bool answered = stream->Write(req) && stream->Read(&resp);
    stream->WritesDone();
    if (!answered)
        ctx.TryCancel();
    grpc::Status st = stream->Finish();
    if (!answered)
        return st.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive not answered") : st;
    *ttl = resp.ttl();
    return grpc::Status::OK;
}

EtcdWatch::EtcdWatch(EtcdClient &client, const std::string &key, const std::string &range_end,
                     int64_t start_revision)
{
    ctx_.set_wait_for_ready(true);
    stream_ = client.watch_stub().Watch(&ctx_);
    etcdserverpb::WatchRequest req;
    auto *create = req.mutable_create_request();
    create->set_key(key);
    create->set_range_end(range_end);
    create->set_start_revision(start_revision);
    if (!stream_->Write(req))
        ctx_.TryCancel();
}

EtcdWatch::~EtcdWatch()
{
    ctx_.TryCancel();
    stream_->Finish();
}

bool EtcdWatch::next(etcdserverpb::WatchResponse *resp)
{
    if (!stream_->Read(resp))
        return false;
    return !resp->canceled();
}

std::shared_ptr<EtcdClient> etcd_client_for(const std::vector<std::string> &members)
{
    static std::mutex m;
    // Never destroyed: a channel torn down during static destruction can outlive gRPC itself.
    static auto &clients = *new std::map<std::vector<std::string>, std::shared_ptr<EtcdClient>>;
    std::lock_guard<std::mutex> g(m);
    auto &c = clients[members];
    if (!c)
        c = std::make_shared<EtcdClient>(members);
    return c;
}

}  // namespace vlk
