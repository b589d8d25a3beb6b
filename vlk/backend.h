// The one internal interface behind the platform operations. The simulated system is the embedded
// default; a back end for real drives implements the same interface.
#pragma once

#include <memory>
#include <string>

#include "vlk_docdb.h"
#include "vlk_evt.h"
#include "vlk_ioctl.h"
#include "vlk_mcall.h"
#include "vlk_pr.h"

namespace vlk {

// Persistent repository engine (the embedded default is SQLite).
class Repository {
public:
    virtual ~Repository() = default;
    virtual int state() = 0;  // PR_STATE_ON_ADMIN_VOL once usable, else another value
    virtual pr_error_t lookup_table(const char *name, int flags, pr_tableid *id) = 0;
    virtual pr_error_t release_table(pr_tableid id) = 0;
    virtual pr_error_t start_trans(pr_tableid *ids, int n, int mode, pr_transid *tid, int nretry, int sleep_time) = 0;
    virtual pr_error_t key_exists(const void *key, int keylen, int *exists, pr_transid tid, pr_tableid id) = 0;
    virtual pr_error_t read_value(const void *key, int keylen, void *value, vlk_u32 *len, pr_transid tid,
                                  pr_tableid id) = 0;
    virtual pr_error_t set_entry(const void *key, int keylen, const void *value, vlk_u32 len, pr_transid tid,
                                 pr_tableid id) = 0;
    virtual pr_error_t commit(pr_transid tid) = 0;
    virtual pr_error_t abort(pr_transid tid) = 0;
};

// Event manager: one durable queue per consumer.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual int get_handle(evt_consumer_handle_t *handle, int consumer) = 0;
    virtual int get_next(evt_consumer_handle_t handle, bool wait, evt_t **evt) = 0;
    virtual int ack(evt_consumer_handle_t handle, evt_t *evt) = 0;
    virtual void release(evt_t *evt) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Start-up services.
    virtual bool open_device() = 0;
    virtual int attach_system_manager() = 0;
    virtual int node_info(cinfo_t *ci) = 0;
    // Management call; a variable-length answer may replace *req. 0 on success, else mc_ertxt is set.
    virtual int management_call(mcall_t **req) = 0;
    // Drive command on node dc_hdr.io_node.
    virtual status_t drive_command(const disk_t *pd, docdb_t *dc) = 0;
    virtual void wait_master() = 0;
    // A named platform service fault (thread creation, IPC handle); 0 when none is set.
    virtual int service_fault(const char *op) = 0;
    virtual Repository &repository() = 0;
    virtual EventSource &events() = 0;
};

// The process's back end, made on first use from the environment.
Backend &backend();
// Drops the process's back end so the next call makes a new one (tests switch systems with it).
void reset_backend();

}  // namespace vlk
