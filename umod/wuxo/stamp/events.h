// Drive change event listener: the master node's event thread.
#pragma once

#include "vlk_evt.h"

struct acl_event_t {
    int type;
    const char *desc;
};

extern const acl_event_t acl_evt_tbl[8];

void start_acl_evt_handling(void);
int acl_evt_handler(void *arg);
void process_acl_event(evt_t *evt);
