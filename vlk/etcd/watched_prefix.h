// Every key under one prefix of etcd, kept in this process by a watch: read whole when first asked
// for, page by page at one revision so no answer nears gRPC's message limit, then changed by the
// watch's events alone. A lost watch (its member died, lost its leader, or the history it needed
// was compacted) brings a new whole read. What the keys mean is the sink's business: it is told of
// each key as it is read, put or deleted, one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "etcd_client.h"

namespace vlk {

class WatchedPrefix {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual void clear() = 0;  // a whole read follows
        virtual void put(const mvccpb::KeyValue &kv) = 0;
        virtual void remove(const std::string &key) = 0;
    };

    // Keys per page of a whole read (about 1.6 MB of drive keys); a page that comes back above the
    // message limit (large values) is asked again in halves.
    static constexpr int64_t PAGE = 8000;

    WatchedPrefix(std::shared_ptr<EtcdClient> client, std::string prefix, Sink &sink);
    ~WatchedPrefix();
    WatchedPrefix(const WatchedPrefix &) = delete;
    WatchedPrefix &operator=(const WatchedPrefix &) = delete;

    // Calls `read` while the sink holds every change up to `revision` and nothing is changing it,
    // starting the watch on first use. False with the reason when that takes longer than
    // `timeout`; the watch is then dropped and the prefix read whole again.
    bool read_at(int64_t revision, std::chrono::milliseconds timeout, const std::function<void()> &read,
                 std::string *why);

    // Whole reads made so far (the first one included).
    int reads();

private:
    void run();
    // Reads the prefix whole into the sink; the revision read at, or 0 with the reason.
    int64_t read_whole(std::string *why);
    // Applies the watch's events from `revision` + 1 on until the watch is lost; its reason.
    std::string follow(int64_t revision);
    bool stopping();

    std::shared_ptr<EtcdClient> client_;
    std::string prefix_;
    Sink &sink_;

    std::mutex m_;  // guards the sink and what follows
    std::condition_variable cv_;
    bool stopping_ = false;
    int64_t applied_ = 0;         // every change up to it is in the sink; 0 while it is being read
    std::string trouble_;         // why the last whole read or watch ended, for a caller that waited
    grpc::ClientContext *watch_ = nullptr;  // the watch in progress, to cancel it
    int reads_ = 0;
    std::thread thread_;
};

}  // namespace vlk
