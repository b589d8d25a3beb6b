/*
 * Keeps a sink in step with an etcd prefix using one background thread, started by the first
 * read_at. The thread loops: read_whole loads the prefix page by page and records the revision
 * reached in applied_; follow then applies watch events from the next revision until the watch
 * ends; the reason is kept in trouble_ and the loop pauses before reading whole again. Readers
 * wait on cv_ until applied_ reaches their revision and then read under m_, the mutex every sink
 * change is made under, so no read sees a change half applied.
 */
#include "watched_prefix.h"

#include <algorithm>
#include <vector>

namespace vlk {

namespace {
// Pause before reading again after a failed read or a lost watch.
const auto RETRY_PAUSE = std::chrono::milliseconds(200);
}  // namespace

WatchedPrefix::WatchedPrefix(std::shared_ptr<EtcdClient> client, std::string prefix, Sink &sink)
    : client_(std::move(client)), prefix_(std::move(prefix)), sink_(sink)
{
}

WatchedPrefix::~WatchedPrefix()
{
    {
        // Set and cancelled under m_: follow either sees stopping_ before publishing its context,
        // or its published context is cancelled here, and that context lives until follow clears
        // watch_ under the same lock.
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        if (watch_)
            watch_->TryCancel();
    }
    cv_.notify_all();
    // Joinable only if read_at ever started the thread.
    if (thread_.joinable())
        thread_.join();
}

bool WatchedPrefix::stopping()
{
    std::lock_guard<std::mutex> g(m_);
    return stopping_;
}

int WatchedPrefix::reads()
{
    std::lock_guard<std::mutex> g(m_);
    return reads_;
}

bool WatchedPrefix::read_at(int64_t revision, std::chrono::milliseconds timeout, const std::function<void()> &read,
                            std::string *why)
{
    std::unique_lock<std::mutex> lk(m_);
    // Started lazily under the lock and never once stopping_ is set, so no thread begins after the
    // destructor has begun.
    if (!thread_.joinable() && !stopping_)
        thread_ = std::thread([this] { run(); });
    // wait_for with a predicate returns the predicate's last value, so a timeout with applied_
    // still short gives false; applied_ > 0 makes even revision 0 wait for one finished whole
    // read, and revision 120 with applied_ 118 waits for an event at 120 or later.
    bool current =
        cv_.wait_for(lk, timeout, [&] { return stopping_ || (applied_ > 0 && applied_ >= revision); }) && !stopping_;
    if (!current) {
        *why = trouble_.empty() ? "no answer from etcd within " + std::to_string(timeout.count()) + " ms" : trouble_;
        if (watch_)
            watch_->TryCancel();  // behind or stuck on its member: the next whole read catches up
        return false;
    }
    // read runs with lk held, so the thread cannot put, remove or clear in the sink until it
    // returns.
    read();
    return true;
}

void WatchedPrefix::run()
{
    while (!stopping()) {
        std::string why;
        int64_t revision = read_whole(&why);
        if (revision > 0)
            why = follow(revision);
        std::unique_lock<std::mutex> lk(m_);
        trouble_ = why;
        // The pause ends early only when stopping, so a failing etcd is asked again at most about
        // five times a second.
        cv_.wait_for(lk, RETRY_PAUSE, [&] { return stopping_; });
    }
}

int64_t WatchedPrefix::read_whole(std::string *why)
{
    etcdserverpb::RangeRequest req;
    req.set_key(prefix_);
    req.set_range_end(etcd_prefix_end(prefix_));
    req.set_limit(PAGE);
    // The sink is cleared only once the first page has come back, so a read that fails before it
    // leaves the sink and applied_ as they were.
    bool first = true;
    for (;;) {
        if (stopping()) {
            *why = "stopping";
            return 0;
        }
        etcdserverpb::RangeResponse resp;
        grpc::Status st = client_->range(req, &resp);
        // The limit goes 8000, 4000, 2000 and so on until a page fits; at a limit of 1, a page
        // still too large fails the read like any other error.
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && req.limit() > 1) {
            req.set_limit(req.limit() / 2);  // large values: the page exceeded the message limit
            continue;
        }
        if (!st.ok()) {
            *why = st.error_code() == grpc::StatusCode::OUT_OF_RANGE
                       ? "etcd compacted the revision being read; reading again"
                       : "etcd: " + st.error_message();
            return 0;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            if (first) {
                // applied_ at 0 keeps read_at waiting through the whole read, though m_ is let go
                // between pages.
                applied_ = 0;
                sink_.clear();
                reads_++;
            }
            for (const auto &kv : resp.kvs())
                sink_.put(kv);
        }
        if (first) {
            // Later pages ask for the first answer's revision, so all pages show one moment; if
            // etcd compacts it meanwhile, the next page fails with OUT_OF_RANGE.
            req.set_revision(resp.header().revision());  // every page of the same moment
            first = false;
        }
        if (!resp.more() || resp.kvs_size() == 0)
            break;
        // Appending a NUL byte gives the smallest key after the last one returned, so the next
        // page starts just past it.
        req.set_key(resp.kvs(resp.kvs_size() - 1).key() + '\0');
        // After a halving the limit grows back, e.g. 2000, 4000, 8000, never above PAGE.
        req.set_limit(std::min(PAGE, req.limit() * 2));
    }
    std::lock_guard<std::mutex> g(m_);
    // Even a one-page read set req.revision() from its first answer, so applied_ is the revision
    // every page was read at.
    applied_ = req.revision();
    trouble_.clear();
    cv_.notify_all();
    return applied_;
}

std::string WatchedPrefix::follow(int64_t revision)
{
    grpc::ClientContext ctx;
    client_->require_leader(ctx);  // a member cut off from its leader ends the watch
    const int member = client_->member_in_use();
    {
        std::lock_guard<std::mutex> g(m_);
        // Checked before publishing watch_: a destructor that set stopping_ earlier found no watch
        // to cancel, and this stream would otherwise go unstopped.
        if (stopping_)
            return "stopping";
        watch_ = &ctx;
    }
    auto stream = client_->watch_stub(member).Watch(&ctx);
    etcdserverpb::WatchRequest req;
    auto *create = req.mutable_create_request();
    create->set_key(prefix_);
    create->set_range_end(etcd_prefix_end(prefix_));
    // revision + 1 because the whole read already holds everything up to revision.
    create->set_start_revision(revision + 1);
    create->set_fragment(true);  // a response above etcd's request limit comes in pieces
    std::string why;
    if (stream->Write(req)) {
        etcdserverpb::WatchResponse resp;
        std::vector<mvccpb::Event> pending;  // a fragmented response's events so far
        while (stream->Read(&resp)) {
            if (resp.canceled()) {
                why = resp.compact_revision() > 0 ? "etcd compacted the history the watch needed; reading again"
                                                  : "etcd ended the watch: " + resp.cancel_reason();
                break;
            }
            for (auto &ev : *resp.mutable_events())
                pending.push_back(std::move(ev));
            // A fragmented response's events are held until its last piece (fragment false)
            // arrives, so readers see it whole; responses with no events, such as the one
            // confirming the watch's creation, change nothing.
            if (resp.fragment() || pending.empty())
                continue;
            {
                std::lock_guard<std::mutex> g(m_);
                for (const mvccpb::Event &ev : pending) {
                    if (ev.type() == mvccpb::Event::PUT)
                        sink_.put(ev.kv());
                    else
                        sink_.remove(ev.kv().key());
                    // max keeps applied_ from moving back.
                    applied_ = std::max(applied_, ev.kv().mod_revision());
                }
            }
            cv_.notify_all();
            pending.clear();
        }
    }
    // Cancelled before Finish, which otherwise waits for the server to end the stream; needed when
    // the loop left on a cancel response or the write failed.
    ctx.TryCancel();
    grpc::Status st = stream->Finish();
    bool stopped;
    {
        std::lock_guard<std::mutex> g(m_);
        watch_ = nullptr;
        stopped = stopping_;
    }
    // A stream that broke (the member died, stalled or lost its leader) sends the next to another.
    if (why.empty() && !stopped)
        client_->move_off(member);
    // With no reason from etcd, the loss is told by the stream's final status, as after read_at or
    // the destructor cancelled it.
    return why.empty() ? "the watch of " + prefix_ + " was lost: " + st.error_message() : why;
}

}  // namespace vlk
