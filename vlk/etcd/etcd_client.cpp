/*
 * Wraps a fixed list of etcd members in gRPC stubs and sends every key-value, lease, auth and
 * compaction call through one retry loop, attempts, which stays on the member in use until it
 * fails and then rotates to the next. The shared atomic index current_ names that member, and
 * move_off advances it only if no other call already has. A token is fetched before a call when
 * one is due, and renewed once within the call when a member calls it invalid. A watch opens its
 * stream on the member in use and moves the client off it when the stream breaks unasked.
 * etcd_client_for gives one client per member list to the whole process.
 */
#include "etcd_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "../platform.h"
#include "etcd_settings.h"

namespace vlk {

namespace {
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Between rounds over every member, when none answered: growing, so a cluster without a majority
// is not flooded, and short, so a returning one is found at once.
const milliseconds FIRST_ROUND_PAUSE{50};
// The pause doubles after each full round and is capped here: 50, 100, 200, 400, 500, 500 ms.
const milliseconds LAST_ROUND_PAUSE{500};

// gRPC's address of one member: "ipv4:a.b.c.d:port" or "ipv6:[addr]:port".
std::string channel_target(const std::string &member)
{
    // Only the first address getaddrinfo returns is used, and it is resolved once, when the client
    // is built.
    EtcdMemberAddress a = parse_etcd_member(member);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // A host that cannot be resolved stops the client's construction with a configuration error.
    if (getaddrinfo(a.host.c_str(), nullptr, &hints, &res) != 0 || !res)
        throw ConfigError("VLK_ETCD: cannot resolve " + a.host);
    char ip[INET6_ADDRSTRLEN] = "";
    std::string target;
    if (res->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, ip, sizeof(ip));
        // The IPv6 address is bracketed so that its colons are not mistaken for the port
        // separator.
        target = "ipv6:[" + std::string(ip) + "]:" + std::to_string(a.port);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, ip, sizeof(ip));
        target = "ipv4:" + std::string(ip) + ":" + std::to_string(a.port);
    }
    freeaddrinfo(res);
    return target;
}

// Whether the member failed the call (rather than answering it): the client moves off it.
bool member_failed(const grpc::Status &st)
{
    // Only these two codes count as the member failing; any other status, errors included, counts
    // as an answer.
    return st.error_code() == grpc::StatusCode::UNAVAILABLE ||
           st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}
}  // namespace

bool etcd_outcome_unknown(const grpc::Status &st)
{
    // A cancelled call may already have reached etcd, so its outcome is unknown, yet it does not
    // count as the member failing.
    return member_failed(st) || st.error_code() == grpc::StatusCode::CANCELLED;
}

bool etcd_not_sent(const grpc::Status &st)
{
    // Only an UNAVAILABLE whose text shows the request was never applied (no leader, or no
    // connection made), so sending it again is harmless.
    if (st.error_code() != grpc::StatusCode::UNAVAILABLE)
        return false;
    const std::string &m = st.error_message();
    // The no-leader text must match exactly, while the connection text is matched as a substring.
    return m == "etcdserver: no leader" || m.find("failed to connect to all addresses") != std::string::npos;
}

std::string etcd_status_text(const grpc::Status &st)
{
    // The numeric gRPC code comes first, e.g. "14: ..." for UNAVAILABLE.
    return std::to_string((int)st.error_code()) + ": " + st.error_message();
}

namespace {
bool mentions(const grpc::Status &st, const char *text)
{
    // Both the message and the details are searched, since the text may be in either.
    return st.error_message().find(text) != std::string::npos ||
           st.error_details().find(text) != std::string::npos;
}

bool invalid_token(const grpc::Status &st)
{
    return st.error_code() == grpc::StatusCode::UNAUTHENTICATED && mentions(st, "invalid auth token");
}
}  // namespace

std::string etcd_refusal(const grpc::Status &st, const EtcdAccess &access)
{
    const std::string said = " (etcd said: " + st.error_message() + ")";
    // TLS failures are checked first, and their advice depends on whether this client uses TLS at
    // all.
    if (mentions(st, "handshake") || mentions(st, "SSL") || mentions(st, "certificate")) {
        if (!access.tls)
            return "the members want TLS; set VLK_ETCD_CACERT, VLK_ETCD_CERT and VLK_ETCD_KEY" + said;
        return "the TLS handshake with the members failed: check VLK_ETCD_CERT and VLK_ETCD_KEY (a certificate "
               "their CA signed) and VLK_ETCD_CACERT (the CA that signed theirs)" + said;
    }
    if (mentions(st, "user name is empty"))
        return "authentication is on and this client names no user: set VLK_ETCD_USER and VLK_ETCD_PASSWORD_FILE, "
               "or VLK_ETCD_CERT to a certificate whose common name is an etcd user" + said;
    if (mentions(st, "authentication failed") || mentions(st, "user name not found"))
        return "etcd refuses VLK_ETCD_USER=" + access.user + " with the password in VLK_ETCD_PASSWORD_FILE" + said;
    if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED)
        return "the etcd user (VLK_ETCD_USER, or VLK_ETCD_CERT's common name) may not use this system's keys "
               "(see wuxo(8) on the role it needs)" + said;
    // An empty string means the refusal is none of the known ones, and the caller words it.
    return "";
}

EtcdClient::EtcdClient(const std::vector<std::string> &members, EtcdAccess access) : access_(std::move(access))
{
    grpc::ChannelArguments args;
    // Find a returning member quickly after it was down.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    // Reconnect waits start at 100 ms and are held at 1 s between the minimum and the maximum.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
    // A connection whose member stopped answering is dropped after a ping goes unanswered, which
    // ends the streams on it. etcd refuses pings more often than every 5 s.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
    // TLS verifies each member against its name as written in VLK_ETCD, not the address it
    // resolved to; without a CA given, against the system's trusted roots.
    const bool tls = etcd_uses_tls(members, access_);
    // With no options given, default SslCredentialsOptions are used, so members are checked
    // against gRPC's default roots.
    auto credentials = tls ? grpc::SslCredentials(access_.tls.value_or(grpc::SslCredentialsOptions{}))
                           : grpc::InsecureChannelCredentials();
    for (const std::string &m : members) {
        Member member;
        grpc::ChannelArguments member_args = args;
        // The channel connects to the resolved IP, while the certificate is checked against the
        // host as written.
        if (tls)
            member_args.SetSslTargetNameOverride(parse_etcd_member(m).host);
        member.channel = grpc::CreateCustomChannel(channel_target(m), credentials, member_args);
        member.kv = etcdserverpb::KV::NewStub(member.channel);
        member.watch = etcdserverpb::Watch::NewStub(member.channel);
        member.lease = etcdserverpb::Lease::NewStub(member.channel);
        member.auth = etcdserverpb::Auth::NewStub(member.channel);
        members_.push_back(std::move(member));
    }
    // Checked after the loop, so an empty list still fails with a configuration error.
    if (members_.empty())
        throw ConfigError("VLK_ETCD: no member");
}

void EtcdClient::require_leader(grpc::ClientContext &ctx)
{
    // The hasleader metadata makes a member without a leader refuse with "etcdserver: no leader",
    // which etcd_not_sent recognises as safe to resend.
    ctx.AddMetadata("hasleader", "true");
    std::string t = token();
    if (!t.empty())
        ctx.AddMetadata("token", t);
}

std::optional<std::string> EtcdClient::token_due()
{
    // With no user configured, no token is ever fetched.
    if (access_.user.empty())
        return std::nullopt;
    std::lock_guard<std::mutex> g(token_mutex_);
    // The token to replace, possibly empty, is returned when none is held or it is older than
    // TOKEN_RENEWAL; authenticate compares against it.
    if (token_.empty() || Clock::now() - token_since_ >= TOKEN_RENEWAL)
        return token_;
    return std::nullopt;
}

std::string EtcdClient::token()
{
    std::lock_guard<std::mutex> g(token_mutex_);
    return token_;
}

grpc::Status EtcdClient::authenticate(const std::string &stale, milliseconds budget)
{
    if (access_.user.empty())
        return grpc::Status::OK;
    // The lock is held for the whole loop, sleeps included, so token() and other renewals wait
    // meanwhile.
    std::lock_guard<std::mutex> g(token_mutex_);
    // Of several callers holding the same stale token, only the first authenticates; the others
    // find a new token and return.
    if (token_ != stale)
        return grpc::Status::OK;  // another call got a new one meanwhile
    etcdserverpb::AuthenticateRequest req;
    req.set_name(access_.user);
    req.set_password(access_.password);
    etcdserverpb::AuthenticateResponse resp;
    auto give_up = Clock::now() + budget;
    for (;;) {
        int m = current_.load();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + ATTEMPT_TIMEOUT);
        ctx.AddMetadata("hasleader", "true");
        grpc::Status st = members_[(size_t)m].auth->Authenticate(&ctx, req, &resp);
        if (st.ok()) {
            token_ = resp.token();
            token_since_ = Clock::now();
        }
        // Returns on success, on any answer, or when another pause would pass the budget; only a
        // failed member leads to a retry.
        if (!member_failed(st) || Clock::now() + FIRST_ROUND_PAUSE >= give_up)
            return st;
        move_off(m);
        std::this_thread::sleep_for(FIRST_ROUND_PAUSE);
    }
}

void EtcdClient::move_off(int member)
{
    int expected = member;
    // The exchange succeeds only while current_ still names the failed member: with 3 members at
    // 1, two calls failing there move it to 2, not to 0.
    current_.compare_exchange_strong(expected, (member + 1) % (int)members_.size());
}

etcdserverpb::Watch::Stub &EtcdClient::watch_stub(int member)
{
    // at() throws std::out_of_range for an index outside the member list.
    return *members_.at((size_t)member).watch;
}

etcdserverpb::Lease::Stub &EtcdClient::lease_stub(int member)
{
    return *members_.at((size_t)member).lease;
}

template <class Call>
grpc::Status EtcdClient::attempts(milliseconds budget, Repeat repeat, Call call)
{
    auto give_up = Clock::now() + budget;
    milliseconds pause = FIRST_ROUND_PAUSE;
    size_t tried = 0;
    bool token_renewed = false;
    // A due token is fetched first; if that fails, an old token still lets the call proceed, while
    // having no token at all ends it.
    if (std::optional<std::string> due = token_due()) {
        grpc::Status st = authenticate(*due, budget);
        // Without any token the call would be refused; an old one may still serve.
        if (!st.ok() && due->empty())
            return st;
    }
    for (;;) {
        int m = current_.load();
        grpc::ClientContext ctx;
        auto left = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
        // Each attempt waits the smaller of ATTEMPT_TIMEOUT and what is left of the budget, but at
        // least 1 ms, so a spent budget still gets one short attempt.
        ctx.set_deadline(std::chrono::system_clock::now() + std::max(milliseconds(1), std::min(left, ATTEMPT_TIMEOUT)));
        // The token this attempt sends is recorded, so a renewal below replaces only that one.
        std::string used = token();
        require_leader(ctx);
        grpc::Status st = call(members_[(size_t)m], ctx);
        // A token the member no longer knows (it expired unused, or the member restarted since)
        // refused the call before it was applied: the call is made once more with a new one.
        if (invalid_token(st) && !access_.user.empty() && !token_renewed) {
            // Renewed at most once per call, so a token that keeps being refused cannot loop.
            token_renewed = true;
            auto left_now = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
            grpc::Status renewed = authenticate(used, std::max(milliseconds(1), left_now));
            if (!renewed.ok())
                return renewed;
            continue;
        }
        if (!member_failed(st))
            return st;  // answered: done, or refused for a reason another member would give too
        move_off(m);
        // With if_not_sent, a failure that may have been applied goes back to the caller, after
        // the client has moved off the member.
        if (repeat == Repeat::if_not_sent && !etcd_not_sent(st))
            return st;  // it may have been applied: the caller settles it
        // The pause comes only after a full round: with 3 members, failures 1 and 2 retry at once
        // and the third waits 50 ms.
        if (++tried % members_.size() == 0) {
            if (Clock::now() + pause >= give_up)
                return st;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, LAST_ROUND_PAUSE);
        } else if (Clock::now() >= give_up) {
            return st;
        }
    }
}

grpc::Status EtcdClient::range(const etcdserverpb::RangeRequest &req, etcdserverpb::RangeResponse *resp,
                               milliseconds budget)
{
    // Reads are always retried, since repeating them changes nothing.
    return attempts(budget, Repeat::always,
                    [&](Member &m, grpc::ClientContext &ctx) { return m.kv->Range(&ctx, req, resp); });
}

grpc::Status EtcdClient::txn(const etcdserverpb::TxnRequest &req, etcdserverpb::TxnResponse *resp,
                             milliseconds budget, Repeat repeat)
{
    // The caller picks the repeat rule, because a transaction may change keys.
    return attempts(budget, repeat, [&](Member &m, grpc::ClientContext &ctx) { return m.kv->Txn(&ctx, req, resp); });
}

grpc::Status EtcdClient::put(const etcdserverpb::PutRequest &req, etcdserverpb::PutResponse *resp,
                             milliseconds budget, Repeat repeat)
{
    return attempts(budget, repeat, [&](Member &m, grpc::ClientContext &ctx) { return m.kv->Put(&ctx, req, resp); });
}

grpc::Status EtcdClient::compact(int64_t revision, milliseconds budget)
{
    etcdserverpb::CompactionRequest req;
    req.set_revision(revision);
    etcdserverpb::CompactionResponse resp;
    return attempts(budget, Repeat::always,
                    [&](Member &m, grpc::ClientContext &ctx) { return m.kv->Compact(&ctx, req, &resp); });
}

grpc::Status EtcdClient::auth(const AuthCall &call, milliseconds budget)
{
    // Auth calls are resent only when the failure proves they were not sent.
    return attempts(budget, Repeat::if_not_sent, [&](Member &m, grpc::ClientContext &ctx) { return call(*m.auth, ctx); });
}

grpc::Status EtcdClient::lease_grant(int64_t ttl_seconds, int64_t *id, milliseconds budget)
{
    etcdserverpb::LeaseGrantRequest req;
    req.set_ttl(ttl_seconds);
    etcdserverpb::LeaseGrantResponse resp;
    grpc::Status st = attempts(budget, Repeat::always, [&](Member &m, grpc::ClientContext &ctx) {
        return m.lease->LeaseGrant(&ctx, req, &resp);
    });
    // etcd may report a grant error inside an OK response; it is returned as UNKNOWN.
    if (st.ok() && !resp.error().empty())
        return grpc::Status(grpc::StatusCode::UNKNOWN, resp.error());
    *id = resp.id();
    return st;
}

grpc::Status EtcdClient::lease_revoke(int64_t id, milliseconds budget)
{
    etcdserverpb::LeaseRevokeRequest req;
    req.set_id(id);
    etcdserverpb::LeaseRevokeResponse resp;
    return attempts(budget, Repeat::always,
                    [&](Member &m, grpc::ClientContext &ctx) { return m.lease->LeaseRevoke(&ctx, req, &resp); });
}

grpc::Status EtcdClient::lease_time_to_live(int64_t id, int64_t *ttl, milliseconds budget)
{
    etcdserverpb::LeaseTimeToLiveRequest req;
    req.set_id(id);
    etcdserverpb::LeaseTimeToLiveResponse resp;
    grpc::Status st = attempts(budget, Repeat::always, [&](Member &m, grpc::ClientContext &ctx) {
        return m.lease->LeaseTimeToLive(&ctx, req, &resp);
    });
    *ttl = resp.ttl();
    return st;
}

// The watch is bound to the member in use when it is made and does not follow later rotation.
EtcdWatch::EtcdWatch(EtcdClient &client, const std::string &key, const std::string &range_end,
                     int64_t start_revision)
    : client_(client), member_(client.member_in_use())
{
    client.require_leader(ctx_);
    stream_ = client.watch_stub(member_).Watch(&ctx_);
    etcdserverpb::WatchRequest req;
    auto *create = req.mutable_create_request();
    create->set_key(key);
    create->set_range_end(range_end);
    create->set_start_revision(start_revision);
    // A failed first write cancels the context, so next() fails at once.
    if (!stream_->Write(req))
        ctx_.TryCancel();
}

EtcdWatch::~EtcdWatch()
{
    // Cancelling before Finish keeps Finish from waiting for the server to end the stream.
    ctx_.TryCancel();
    stream_->Finish();
}

void EtcdWatch::cancel()
{
    // cancelled_ is set before the cancel, so the Read it interrupts is not taken as the member
    // failing.
    cancelled_ = true;
    ctx_.TryCancel();
}

bool EtcdWatch::next(etcdserverpb::WatchResponse *resp)
{
    if (!stream_->Read(resp)) {
        if (!cancelled_)
            client_.move_off(member_);  // the member died, stalled past a ping or lost its leader
        return false;
    }
    // A response etcd marks canceled also ends the watch, but the client stays on its member.
    return !resp->canceled();
}

std::shared_ptr<EtcdClient> etcd_client_for(const std::vector<std::string> &members)
{
    // The access settings are read on every call, but only the first call for a member list builds
    // its client.
    EtcdAccess access = etcd_access_from_environment(members);
    static std::mutex m;
    // Never destroyed: a channel torn down during static destruction can outlive gRPC itself.
    static auto &clients = *new std::map<std::vector<std::string>, std::shared_ptr<EtcdClient>>;
    std::lock_guard<std::mutex> g(m);
    // Keyed by the exact list, order included, so the same members in another order get a separate
    // client.
    auto &c = clients[members];
    if (!c)
        c = std::make_shared<EtcdClient>(members, std::move(access));
    return c;
}

}  // namespace vlk
