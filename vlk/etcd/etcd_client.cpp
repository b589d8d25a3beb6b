#include "etcd_client.h"

#include <arpa/inet.h>
#include <netdb.h>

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
    // Find a returning member quickly after all were down.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    channel_ = grpc::CreateCustomChannel(channel_target(members), grpc::InsecureChannelCredentials(), args);
    kv_ = etcdserverpb::KV::NewStub(channel_);
}

grpc::Status EtcdClient::range(const etcdserverpb::RangeRequest &req, etcdserverpb::RangeResponse *resp,
                               std::chrono::milliseconds timeout)
{
    // A read changes nothing, so one lost with the member that was answering it is asked again
    // (of the next member) until the deadline.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        grpc::ClientContext ctx;
        prepare(ctx, timeout);
        grpc::Status st = kv_->Range(&ctx, req, resp);
        if (st.error_code() != grpc::StatusCode::UNAVAILABLE || std::chrono::steady_clock::now() >= deadline)
            return st;
        std::this_thread::sleep_for(RETRY_PAUSE);
        timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
