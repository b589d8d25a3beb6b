// The collection cycle: slots paced evenly over the cycle, one drive each.
#pragma once

#include <ctime>

#include "vlk_mcall.h"
#include "worklist.h"

struct cycle_state_t {
    time_t cycle_start = 0;
    time_t slot_start = 0;
    pd_list_elm_t *list_head = nullptr;
    pd_list_elm_t *list_cur = nullptr;
    pd_list_elm_t *list_tail = nullptr;
    pdscmd_t *pds = nullptr;  // the latest disk-show answer; work-list elements point into it
    int has_pd = 0;
    int num_owned_valid = 0;  // valid drives owned, eligible or not
    int num_owned = 0;
    int num_rem = 0;
    int log_dumped = 0;
};

// Runs one whole cycle: the wait for the previous one to elapse, then its slots.
void run_collection_cycle(cycle_state_t *st);
// One slot of the cycle (disk show, count, work-list refresh, the slot's drive); false when the
// cycle is to end. Its sleeps go through the installed clock.
bool run_slot(cycle_state_t *st);
// The drive of the current slot: pull it when due, and hold the slot.
void process_slot_drive(cycle_state_t *st);
// Releases what the loop state owns.
void release_cycle_state(cycle_state_t *st);
