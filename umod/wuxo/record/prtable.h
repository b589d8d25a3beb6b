// The per-drive collection record in the persistent repository table "wuxo".
#pragma once

#include <cstddef>
#include <ctime>

#include "vlk_mcall.h"

struct log_rec_t {
    int node[2];     // node number of each record pair
    time_t time[2];  // that node's latest pull time, 0 when none
};
static_assert(sizeof(log_rec_t) == 24, "log_rec_t is 24 bytes");
static_assert(offsetof(log_rec_t, node) == 0 && offsetof(log_rec_t, time) == 8, "log_rec_t layout");
static_assert(sizeof(time_t) == 8, "time_t is 64 bits");

int read_pr_table_wuxo(const char *key, log_rec_t *rec, vlk_u32 *reclen);
int set_pr_table_entry_wuxo(const char *key, log_rec_t *rec, vlk_u32 reclen);
void update_pr(log_rec_t *rec, vlk_u32 reclen, const char *key, disk_t *pd, time_t ftime);
// update_pr that says whether the record now holds the pull: 0 when this node's pair holds
// `ftime`, -1 when nothing was stored. `replaced` is this node's pull time the pair held before
// (0 for none, or when the pair was taken over from a node that no longer owns the drive).
int record_pull_time(log_rec_t *rec, vlk_u32 reclen, const char *key, disk_t *pd, time_t ftime, time_t *replaced);

// Applies `change` to the record of `key` as stored at the time of the write (a stored value of
// the wrong length is replaced by the caller's copy), inside one
// read-write transaction, and leaves the caller's copy holding what was written. `change`
// returns false when nothing is to be written. Returns 0 on success, -1 on failure.
int modify_pr_entry_wuxo(const char *key, log_rec_t *rec, vlk_u32 reclen, bool (*change)(log_rec_t *, void *),
                         void *arg);
