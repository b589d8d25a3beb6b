// The main thread's ordered list of the drives this node visits in the current cycle.
#pragma once

#include "vlk_mcall.h"

struct pd_list_elm_t {
    ea_dlist_t elm;  // first member: an element is addressed through its link
    disk_t *pd;
    vlk_u64 wwn;
};

disk_t *find_disk_wwn_wuxo(vlk_u64 wwn, disk_t *pds, int cnt, int *in_list);
void update_pd_list_wuxo(pd_list_elm_t **head, pd_list_elm_t **cur, pd_list_elm_t **tail, int *nrem, disk_t *pds,
                         int cnt);
void empty_pd_list(pd_list_elm_t *head);

inline pd_list_elm_t *pd_elm(ea_dlist_t *link) { return reinterpret_cast<pd_list_elm_t *>(link); }
inline pd_list_elm_t *pd_next(const pd_list_elm_t *e) { return pd_elm(e->elm.next); }
