// Fault injection as a wrapper around any piece of the platform, driven by faults.conf (see
// docs/simulated-system.md for the operations it knows). The wrapper decides and answers a fault
// itself, so the same switches work whatever engine, drive or queue sits behind it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../platform.h"
#include "fault_book.h"

namespace vlk {

// The faults of one faults.conf as this process's node sees them.
class FaultSwitch {
public:
    FaultSwitch(std::string dir, int node);
    // The fault that fires for `op` now, consuming one use; a broken faults.conf fires for every
    // operation with its reason as the text.
    std::optional<Fault> take(const std::string &op, std::optional<uint64_t> wwn = std::nullopt,
                              std::optional<uint32_t> nth = std::nullopt);
    // The code a fault on `op` returns (its own, or `usual`), 0 when none fires.
    int code(const char *op, int usual);

private:
    FaultBook book_;
    int node_;
};

class FaultySystemManager : public SystemManager {
public:
    FaultySystemManager(std::unique_ptr<SystemManager> inner, std::shared_ptr<FaultSwitch> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    bool open_device() override;
    int attach() override;
    int node_info(cinfo_t *ci) override;
    int management_call(mcall_t **req) override;
    int thread_admission() override;

private:
    std::unique_ptr<SystemManager> inner_;
    std::shared_ptr<FaultSwitch> faults_;
};

class FaultyDrives : public DriveTransport {
public:
    FaultyDrives(std::unique_ptr<DriveTransport> inner, std::shared_ptr<FaultSwitch> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    status_t drive_command(const disk_t *pd, docdb_t *dc) override;
    void note_answered_elsewhere(const disk_t *pd, const docdb_t *dc) override
    {
        inner_->note_answered_elsewhere(pd, dc);
    }

private:
    // The command run or answered as the fault `f` (if any) says, without its delay.
    status_t answer(const disk_t *pd, docdb_t *dc, const std::optional<Fault> &f, bool data_read);

    std::unique_ptr<DriveTransport> inner_;
    std::shared_ptr<FaultSwitch> faults_;
    std::mutex m_;
    std::map<vlk_u64, uint32_t> reads_;  // error-history data reads per drive since its last snapshot
};

class FaultyRepository : public Repository {
public:
    FaultyRepository(std::unique_ptr<Repository> inner, std::shared_ptr<FaultSwitch> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    int state() override;
    pr_error_t lookup_table(const char *name, int flags, pr_tableid *id) override;
    pr_error_t release_table(pr_tableid id) override;
    pr_error_t start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry, int sleep_time) override;
    pr_error_t key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id) override;
    pr_error_t read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                          pr_tableid id) override;
    pr_error_t set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                         pr_tableid id) override;
    pr_error_t next_key(const void *prev, int prevlen, void *key, int *keylen, pr_transid tid,
                        pr_tableid id) override;
    pr_error_t read_entries(pr_transid tid, pr_tableid id, std::vector<RepoEntry> *out) override;
    pr_error_t commit(pr_transid tid) override;
    pr_error_t abort(pr_transid tid) override { return inner_->abort(tid); }

private:
    std::unique_ptr<Repository> inner_;
    std::shared_ptr<FaultSwitch> faults_;
};

class FaultyEvents : public EventSource {
public:
    FaultyEvents(std::unique_ptr<EventSource> inner, std::shared_ptr<FaultSwitch> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    int attach_ipc() override;
    int get_handle(evt_consumer_handle_t *handle, int consumer) override;
    int get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt) override;
    int ack(evt_consumer_handle_t handle, evt_t *evt) override { return inner_->ack(handle, evt); }
    void release(evt_t *evt) override { inner_->release(evt); }
    bool fetch_needs_mastership() const override { return inner_->fetch_needs_mastership(); }
    std::string post(int consumer, const std::string &bytes) override;
    std::string post_once(int consumer, const std::string &bytes, const PostKey &key) override;
    std::vector<QueuedEvent> queued(int consumer) override { return inner_->queued(consumer); }

private:
    // A post that throws as a queue that did not answer: before queueing (evt:post) or after it
    // (evt:post-unanswered, the record queued and the answer lost).
    std::string post_with_faults(const std::function<std::string()> &queue);
    std::unique_ptr<EventSource> inner_;
    std::shared_ptr<FaultSwitch> faults_;
};

// Wraps every piece of `p` (mastership has no faults yet and stays as it is).
void wrap_with_faults(Platform &p, std::shared_ptr<FaultSwitch> faults);

}  // namespace vlk
