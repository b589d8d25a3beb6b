// Application Client log page writer: stamps a drive with a key:value change record.
#pragma once

#include "vlk_docdb.h"

struct acl_tbl_entry_t {
    const char *key;
    char *value;  // owned by the table; empty until first set
};

extern acl_tbl_entry_t acl_tbl[14];

void set_acl_field(const char *key, const char *value, int len);
status_t write_acl(disk_t *pd, const char *cause);
