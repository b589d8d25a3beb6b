// Management calls to the system manager and the records they exchange.
#pragma once

#include "vlk_types.h"

VLK_BEGIN_DECLS

typedef enum mcops_e {
    MC_STARTUP_STATE = 5,
    MC_SYSINFO = 7,
    MCPD_SHOW_DIRECT = 15,
    MCPD_SUPPORT_FEATURE = 40,
    MCJB_SHOW = 198,
    MC_VERSIONS = 467,
    MCPD_SHOW = 643,
} mcops_e;

// Common header of every management call request.
typedef struct mcall_t {
    vlk_u32 mc_opcode;
    vlk_u32 mc_size;       // bytes allocated for the request
    vlk_u32 mc_bufsize;    // bytes of answer data in the request
    int mc_status;
    char mc_ertxt[512];    // error text of a failed call
    vlk_u32 mc_errinfo;
    char mc_callerid[32];
    vlk_u64 mc_domain_info;
} mcall_t;

// Start-up modes of the system manager.
enum {
    MS_DEFAULT = 0, MS_WIPE = 1, MS_TOCGEN = 2, MS_MANUAL = 3, MS_FAILOVER = 4,
    MS_FORCE_IDERECOVERY = 5, MS_STARTING = 6, MS_STARTED = 7, MS_SHUTDOWN = 8,
    MS_RESTART = 9, MS_QUIET_RESTART = 10, MS_FORCE_IDEWIPE = 11, MS_BLOCK_RESTART = 12,
    MS_CLEAR_CACHE = 13, MS_EXPORT_VLUNS = 14, MS_NDE_ERROR = 15,
};

typedef struct mc_startup_state_t {
    mcall_t mc;
    int mcss_startup_mode;
    vlk_bool mcss_pfail_on;
    char mcss_state_text[2049];
} mc_startup_state_t;

typedef struct sysinfo_t {
    mcall_t mc;
    char si_sysname[32];
    vlk_u32 si_sysid;
    char si_sernum[12];
    int si_series;
    vlk_u32 si_nodecount;
    vlk_u32 si_master;
} sysinfo_t;

typedef struct sysversion_t {
    mcall_t mc;
    char sv_releaseversion[32];
    char sv_buildversion[32];
} sysversion_t;

// Disk states.
enum {
    PDS_INVALID = 0, PDS_VALID = 1, PDS_NOTREADY = 2, PDS_INVLABEL = 3, PDS_MISSING = 4,
    PDS_INVDRVCP = 5, PDS_NEW = 6, PDS_INVDRVTP = 7, PDS_INVDRVFW = 8, PDS_INVDRVSECSZ = 9,
    PDS_INVDCAGE = 10, PDS_DEGRADED = 11, PDS_UNSUPCAGE = 12,
};

typedef struct jpos_t {
    vlk_u32 jp_jbid;  // cage number
    vlk_u8 jp_sled;   // magazine
    vlk_u8 jp_disk;   // slot
} jpos_t;

typedef struct disk_state_t {
    vlk_u32 ds_state;         // PDS_*
    vlk_u64 ds_failed_flags;  // non-zero when the drive has failure conditions
} disk_state_t;

// One path to a drive.
typedef struct port_t {
    vlk_u64 p_handle;  // opaque path handle
    int p_node;        // node that owns the path
    vlk_bool p_present;
} port_t;

// A drive record of the disk-show answer.
typedef struct disk_t {
    vlk_u64 d_wwn;
    vlk_u32 d_id;  // 0xFFFFFFFE or above 4095: no valid drive
    jpos_t d_jpos;
    disk_state_t d_overall_state;
    char d_devid[17];
    char d_vendor_id[9];
    char d_prod_rev_level[10];
    char d_serial_num[21];
    vlk_bool d_sid;
    port_t d_port[2];  // [0] primary, [1] secondary
} disk_t;

#define PS_ALL 0x1u
typedef struct pdspec_t {
    vlk_u32 ps_flags;
    vlk_u64 ps_wwn;  // non-zero narrows the selection to this drive
} pdspec_t;
void pdspec_all(pdspec_t *spec);

typedef struct pdscmd_t {
    mcall_t mc;
    pdspec_t pscmd_spec;
    vlk_u32 pscmd_count;
    disk_t pscmd_disks[];
} pdscmd_t;

typedef enum drive_feature_e {
    DRIVE_FEATURE_DFT = 0,
    DRIVE_FEATURE_WUXO = 1,
    DRIVE_FEATURE_SED = 2,
} drive_feature_e;

typedef struct mcpd_feature_t {
    mcall_t mc;
    vlk_u64 feature_wwn;
    drive_feature_e feature_key;
    vlk_bool feature_drive;
    vlk_bool feature_support;
} mcpd_feature_t;

typedef struct jbod_state_t {
    char js_prod_rev[5];
    vlk_u8 js_online;
} jbod_state_t;

typedef struct jbod_t {
    vlk_u32 jb_id;
    jbod_state_t jb_astate;
    jbod_state_t jb_bstate;
    char jb_name[32];
} jbod_t;

typedef struct showjbod_t {
    mcall_t mc;
    vlk_u32 showjbod_count;
    jbod_t showjbod_jbods[];
} showjbod_t;

// Allocates a zero-filled request of `size` bytes with its header set for `opcode`, or null.
void *mcall_alloc(int opcode, size_t size);
// Releases a request.
void mcall_free(void *request);
// Performs a call; a variable-length answer may replace the request. 0 on success. C++ callers
// use the typed vlkcall/vlkmcall of vlk_cxx.h.
int vlkcall_raw(mcall_t **request);
int vlkmcall_raw(mcall_t **request);

VLK_END_DECLS
