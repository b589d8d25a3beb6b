// Event manager: per-consumer queues of event records.
#pragma once

#include "vlk_types.h"

// The declarations below are enclosed in VLK_BEGIN_DECLS/VLK_END_DECLS, so C++ callers link to
// them with C linkage and C callers see them unchanged.
VLK_BEGIN_DECLS

typedef vlk_u64 eaipc_phandle_t;
// Results of eaipc_get_phandle.
enum { EAIPC_OK = 0, EAIPC_FAIL = 1 };

// Results of the evt_* calls; evt_get_next answers EM_NO_MORE_EVENTS only when it was asked not to
// wait.
enum { EM_SUCCESS = 0, EM_NO_MORE_EVENTS = 1, EM_INVAL = 2, EM_TOO_BIG = 3, EM_NO_MEM = 4, EM_BUSY = 5, EM_EIO = 6 };

enum { CONSUMER_ACL = 8 };

// The codes stored in evt_t.type, which is a vlk_u32 and not this enum, so the record's layout
// does not depend on the size the compiler picks for an enum.
typedef enum {
    EVT_UNKNOWN = 0,
    EVT_DISK_STATE_CHANGE = 62,
    EVT_NEW_OBJ = 64,
    EVT_SMAG_START = 110,
    EVT_ONLINE_UPGRADE = 460,
    EVT_DRIVE_FW_UPDATE = 568,
    EVT_CAGE_FW_UPDATE = 569,
    EVT_DISK_PRESENT = 570,
} evt_type_t;

// Takes 16 bytes: the 4-byte id, the 1-byte nid and 3 padding bytes put eincn at byte 8.
typedef struct evt_id_t {
    vlk_u32 id;
    vlk_u8 nid;
    vlk_u8 pad[3];
    vlk_u64 eincn;
} evt_id_t;

// Header of every event record; total_len covers the header plus the type's own fields, so an
// evt_dskstc_t record reports 80.
typedef struct evt_t {
    evt_id_t evt_id;
    vlk_u64 evt_time;  // microseconds
    vlk_u32 ordering;
    vlk_u32 severity;
    vlk_u16 evt_class;
    vlk_u16 evt_autofix;
    vlk_u32 type;       // evt_type_t
    vlk_u32 total_len;  // the whole record's length in bytes
    vlk_u8 evt_tier;
    vlk_u8 reserved1;
    vlk_u8 reserved2;
    vlk_u8 reserved3;
} evt_t;
// These checks run in C++ here and in C through c_interface_check.c. The offsets work out as 16
// bytes of evt_id, evt_time at 16, ordering 24, severity 28, the two 16-bit fields at 32 and 34,
// type 36, total_len 40, and the tier and three reserved bytes filling 44 to 47.
VLK_STATIC_ASSERT(sizeof(evt_t) == 48, "evt_t is 48 bytes");
VLK_STATIC_ASSERT(offsetof(evt_t, type) == 36, "evt_t.type at byte 36");
VLK_STATIC_ASSERT(offsetof(evt_t, total_len) == 40, "evt_t.total_len at byte 40");

// Event body for the ACL consumer: the 48-byte header, then one drive wwn.
typedef struct evt_acl_t {
    evt_t hdr;
    vlk_u64 acl_wwn;
} evt_acl_t;
VLK_STATIC_ASSERT(sizeof(evt_acl_t) == 56, "evt_acl_t is 56 bytes");
VLK_STATIC_ASSERT(offsetof(evt_acl_t, acl_wwn) == 48, "evt_acl_t.acl_wwn at byte 48");

// A drive state change. The header ends at 48, the two wwns take 48 to 63, and pdid, oldstate and
// newstate take 64, 68 and 72. The reason is at 76, for 80 bytes in all.
typedef struct evt_dskstc_t {
    evt_t dskstc_hdr;
    vlk_u64 dskstc_wwn;
    vlk_u64 dskstc_wwn_re;
    vlk_u32 dskstc_pdid;
    vlk_u32 dskstc_oldstate;
    vlk_u32 dskstc_newstate;
    int dskstc_reason;
} evt_dskstc_t;
VLK_STATIC_ASSERT(sizeof(evt_dskstc_t) == 80, "evt_dskstc_t is 80 bytes");
VLK_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_wwn) == 48, "evt_dskstc_t.dskstc_wwn at byte 48");
VLK_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_reason) == 76, "evt_dskstc_t.dskstc_reason at byte 76");

// An opaque handle; struct evt_consumer is only declared here, so callers can hold the pointer but
// cannot look inside it.
typedef struct evt_consumer *evt_consumer_handle_t;

int eaipc_get_phandle(int flags, eaipc_phandle_t *ph);
int evt_get_handle(evt_consumer_handle_t *handle, int consumer);
int evt_set_no_max_threshold(evt_consumer_handle_t handle);
// wait 0: returns at once (EM_NO_MORE_EVENTS when none is queued); wait 1: blocks until an event arrives.
int evt_get_next(evt_consumer_handle_t handle, int wait, int flags, evt_t **evt);
// Removes a delivered event from the queue for good.
int evt_ack(evt_consumer_handle_t handle, evt_t *evt);
// The implementation in evt.cpp releases the record by its pointer alone and does not read
// total_len.
void evt_free(evt_t *evt, vlk_u32 total_len);

VLK_END_DECLS
