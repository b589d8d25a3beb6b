// Work list refresh: vanished drives dropped, new eligible drives of this node appended.
#include "worklist.h"

#include <new>
#include <unordered_map>
#include <vector>

#include "collect/eligibility.h"
#include "settings.h"
#include "vlk_docdb.h"

disk_t *find_disk_wwn_wuxo(vlk_u64 wwn, disk_t *pds, int cnt, int *in_list)
{
    if (!pds)
        return nullptr;
    for (int i = 0; i < cnt; i++) {
        if (pds[i].d_wwn == wwn) {
            if (in_list)
                in_list[i] = 1;
            return &pds[i];
        }
    }
    return nullptr;
}

void empty_pd_list(pd_list_elm_t *head)
{
    while (head) {
        pd_list_elm_t *next = pd_next(head);
        delete head;
        head = next;
    }
}

static void unlink_elm(pd_list_elm_t **head, pd_list_elm_t **tail, pd_list_elm_t *e)
{
    if (e->elm.prev)
        e->elm.prev->next = e->elm.next;
    else
        *head = pd_next(e);
    if (e->elm.next)
        e->elm.next->prev = e->elm.prev;
    else
        *tail = pd_elm(e->elm.prev);
}

// Index of the first record of each WWN: the same record a front-to-back search finds. It depends
// only on the records' WWNs in order, which rarely change from one slot to the next, so it is
// kept and made again only when they did (the main thread refreshes the work list).
static const std::unordered_map<vlk_u64, int> &wwn_index(const disk_t *pds, int cnt)
{
    static thread_local std::vector<vlk_u64> indexed;  // the WWNs the index was made from
    static thread_local std::unordered_map<vlk_u64, int> first_of;
    bool same = indexed.size() == (size_t)cnt;
    for (int i = 0; same && i < cnt; i++)
        same = pds[i].d_wwn == indexed[(size_t)i];
    if (same)
        return first_of;
    indexed.resize((size_t)cnt);
    first_of.clear();
    first_of.reserve((size_t)cnt);
    for (int i = 0; i < cnt; i++) {
        indexed[(size_t)i] = pds[i].d_wwn;
        first_of.emplace(pds[i].d_wwn, i);
    }
    return first_of;
}

void update_pd_list_wuxo(pd_list_elm_t **head, pd_list_elm_t **cur, pd_list_elm_t **tail, int *nrem, disk_t *pds,
                         int cnt)
{
    if (!pds)
        cnt = 0;
    std::vector<int> in_list(cnt > 0 ? cnt : 0, 0);
    *nrem = 0;

    const std::unordered_map<vlk_u64, int> &first_of = wwn_index(pds, cnt);

    for (pd_list_elm_t *e = *head; e;) {
        wuxo_log(WUXO_DEBUG, "%016llX", (unsigned long long)e->wwn);
        pd_list_elm_t *next = pd_next(e);
        auto found = first_of.find(e->wwn);
        if (found != first_of.end()) {
            in_list[found->second] = 1;
            e->pd = &pds[found->second];
        } else {
            wuxo_log(WUXO_PROGRESS, "Removing PD %016llX", (unsigned long long)e->wwn);
            unlink_elm(head, tail, e);
            if (*cur == e)
                *cur = next;
            delete e;
        }
        e = next;
    }

    for (int i = 0; i < cnt; i++) {
        disk_t *pd = &pds[i];
        if (in_list[i])
            continue;
        if (!disk_valid(pd))
            continue;
        if (disk_primarynode(pd) != mynode && disk_secondarynode(pd) != mynode)
            continue;
        if (!disk_wuxo(pd))
            continue;
        auto *e = new (std::nothrow) pd_list_elm_t{};
        if (!e)
            continue;  // left out until a later refresh
        wuxo_log(WUXO_PROGRESS, "Adding PD %016llX", (unsigned long long)pd->d_wwn);
        e->elm.prev = *tail ? &(*tail)->elm : nullptr;
        e->elm.next = nullptr;
        if (*tail)
            (*tail)->elm.next = &e->elm;
        *tail = e;
        if (!*head)
            *head = e;
        if (!*cur)
            *cur = e;
        e->wwn = pd->d_wwn;
        e->pd = pd;
    }

    if (*head)
        wuxo_log(WUXO_DEBUG, "Head %016llX", (unsigned long long)(*head)->wwn);
    if (*cur)
        wuxo_log(WUXO_DEBUG, "Cur %016llX", (unsigned long long)(*cur)->wwn);
    if (*tail)
        wuxo_log(WUXO_DEBUG, "Tail %016llX", (unsigned long long)(*tail)->wwn);

    for (pd_list_elm_t *e = *cur; e; e = pd_next(e))
        (*nrem)++;
}
