#include "etcd_lease.h"

#include <algorithm>
#include <optional>

namespace vlk {

namespace {
using std::chrono::milliseconds;
using Clock = EtcdLease::Clock;

const milliseconds REVOKE_BUDGET{1000};
// After an unanswered renewal, before the next try on the next member: growing while every
// member fails at once (none reachable), never past a tenth of the renewal interval's worth.
const milliseconds FIRST_RETRY_PAUSE{20};

// One keep-alive stream to one member, worked by a thread of its own so that the keeper never
// blocks on gRPC: it hands the stream a renewal and waits for the answer only as long as it
// chooses, then drops the stream (cancelling whatever the thread was blocked in).
class KeepAliveStream {
public:
    KeepAliveStream(EtcdClient &client, int member) : member_(member)
    {
        client.require_leader(ctx_);
        worker_ = std::thread([this, &stub = client.lease_stub(member)] { work(stub); });
    }
    ~KeepAliveStream()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        ctx_.TryCancel();
        cv_.notify_all();
        worker_.join();
    }
    int member() const { return member_; }
    // The TTL the server answered a renewal of `id` with; empty when no answer came by `until` or
    // the stream broke.
    std::optional<int64_t> renew(int64_t id, Clock::time_point until)
    {
        std::unique_lock<std::mutex> lk(m_);
        if (broken_)
            return std::nullopt;
        pending_ = id;
        answer_.reset();
        cv_.notify_all();
        cv_.wait_until(lk, until, [&] { return answer_ || broken_; });
        return answer_;
    }

private:
    void work(etcdserverpb::Lease::Stub &stub)
    {
        auto stream = stub.LeaseKeepAlive(&ctx_);
        for (;;) {
            etcdserverpb::LeaseKeepAliveRequest req;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return stopping_ || pending_; });
                if (stopping_)
                    break;
                req.set_id(*pending_);
                pending_.reset();
            }
            etcdserverpb::LeaseKeepAliveResponse resp;
            if (!stream->Write(req) || !stream->Read(&resp))
                break;
            {
                std::lock_guard<std::mutex> g(m_);
                answer_ = resp.ttl();
            }
            cv_.notify_all();
        }
        ctx_.TryCancel();
        stream->Finish();
        {
            std::lock_guard<std::mutex> g(m_);
            broken_ = true;
        }
        cv_.notify_all();
    }

    const int member_;
    grpc::ClientContext ctx_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool broken_ = false;
    std::optional<int64_t> pending_;
    std::optional<int64_t> answer_;
    std::thread worker_;
};
}  // namespace

EtcdLease::Timing EtcdLease::Timing::for_ttl(std::chrono::seconds ttl)
{
    auto t = std::chrono::duration_cast<milliseconds>(ttl);
    return Timing{std::max(milliseconds(100), t / 5), std::max(milliseconds(100), t / 8),
                  std::max(milliseconds(100), t / 10)};
}

std::unique_ptr<EtcdLease> EtcdLease::grant(std::shared_ptr<EtcdClient> client, std::chrono::seconds ttl,
                                            grpc::Status *why)
{
    // The server starts the lease's timer after this, however often the grant is asked again.
    auto asked = Clock::now();
    int64_t id = 0;
    *why = client->lease_grant(ttl.count(), &id);
    if (!why->ok())
        return nullptr;
    return std::unique_ptr<EtcdLease>(new EtcdLease(std::move(client), ttl, id, asked + ttl - Timing::for_ttl(ttl).margin));
}

EtcdLease::EtcdLease(std::shared_ptr<EtcdClient> client, std::chrono::seconds ttl, int64_t id,
                     Clock::time_point deadline)
    : client_(std::move(client)), ttl_(ttl), timing_(Timing::for_ttl(ttl)), id_(id), deadline_(deadline)
{
    keeper_ = std::thread([this] { keep(); });
}

EtcdLease::~EtcdLease()
{
    bool revoke;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        revoke = !lost_;
    }
    cv_.notify_all();
    keeper_.join();
    if (revoke)
        client_->lease_revoke(id_, REVOKE_BUDGET);  // best effort: else it runs out by itself
}

bool EtcdLease::held()
{
    std::lock_guard<std::mutex> g(m_);
    return !lost_ && !gone_ && Clock::now() < deadline_;
}

EtcdLease::Clock::time_point EtcdLease::deadline()
{
    std::lock_guard<std::mutex> g(m_);
    return deadline_;
}

void EtcdLease::on_loss(std::function<void()> on_lost)
{
    std::unique_lock<std::mutex> lk(m_);
    if (!lost_) {
        on_lost_ = std::move(on_lost);
        return;
    }
    lk.unlock();
    on_lost();
}

void EtcdLease::note_gone()
{
    {
        std::lock_guard<std::mutex> g(m_);
        gone_ = true;
    }
    cv_.notify_all();
}

void EtcdLease::lose(std::unique_lock<std::mutex> &lk)
{
    lost_ = true;
    std::function<void()> f = std::move(on_lost_);
    on_lost_ = nullptr;
    lk.unlock();
    if (f)
        f();
    lk.lock();
}

void EtcdLease::keep()
{
    std::unique_ptr<KeepAliveStream> stream;
    auto next = Clock::now() + timing_.renew_every;
    milliseconds pause = FIRST_RETRY_PAUSE;
    std::unique_lock<std::mutex> lk(m_);
    while (!stopping_ && !lost_) {
        cv_.wait_until(lk, std::min(next, deadline_), [&] { return stopping_ || gone_ || Clock::now() >= deadline_; });
        if (stopping_)
            break;
        if (gone_) {
            lose(lk);
            break;
        }
        if (Clock::now() >= deadline_) {
            // No renewal was answered in time: the lease may still live on the server, unseen.
            // Revoked if etcd answers, so that what it carries goes now rather than at its end.
            lose(lk);
            lk.unlock();
            client_->lease_revoke(id_, REVOKE_BUDGET);
            lk.lock();
            break;
        }
        if (Clock::now() < next)
            continue;
        auto until = std::min(Clock::now() + timing_.answer_within, deadline_);
        lk.unlock();
        if (!stream)
            stream = std::make_unique<KeepAliveStream>(*client_, client_->member_in_use());
        auto sent = Clock::now();
        std::optional<int64_t> ttl = stream->renew(id_, until);
        if (!ttl) {
            client_->move_off(stream->member());
            stream.reset();
        }
        lk.lock();
        if (!ttl) {
            next = Clock::now() + pause;  // at once, through the next member
            pause = std::min(pause * 2, timing_.renew_every / 10);
        } else if (*ttl > 0) {
            deadline_ = std::max(deadline_, sent + std::chrono::seconds(std::min(*ttl, (int64_t)ttl_.count())) -
                                                 timing_.margin);
            next = sent + timing_.renew_every;
            pause = FIRST_RETRY_PAUSE;
        } else {
            gone_ = true;  // etcd says so
            lose(lk);
        }
    }
    lk.unlock();
    stream.reset();
}

}  // namespace vlk
