// Drive command pass-through: raw SCSI commands to a drive over its primary path.
#pragma once

#include "vlk_ioctl.h"
#include "vlk_mcall.h"

VLK_BEGIN_DECLS

// Buffer types (data direction of a command).
enum { DC_BUF_NONE = 0, DC_BUF_IN = 1, DC_BUF_OUT = 2 };

typedef struct docdb_t {
    iohdr_t dc_hdr;
    void *dc_handle;       // path handle of the drive's primary port
    vlk_u8 dc_cdb[16];
    vlk_u8 dc_sense[18];   // fixed-format sense data of a failed command
    char dc_buftype;
    char dc_prio;
    vlk_u32 dc_buflen;
    vlk_u32 dc_xferedlen;  // bytes actually transferred
    vlk_u32 dc_msec;
    void *dc_mhandle;
    void *dc_khandle;
    vlk_u32 dc_pdid;
    vlk_u32 dc_status;
    void *dc_drq;
    void *dc_next;
    void *dc_palist;
    void *dc_data;
    vlk_u32 dc_pallen;
    vlk_u32 dc_lun;
    char dc_objname[80];
    vlk_u8 dc_buffer[];    // data buffer of dc_buflen bytes
} docdb_t;

// The data direction for a CDB operation code.
char buftype_from_cdb(vlk_u8 opcode);
// The drive's primary path, or null when it has none.
port_t *disk_primary(disk_t *pd);
int disk_primarynode(const disk_t *pd);
int disk_secondarynode(const disk_t *pd);
// Runs the command on node dc_hdr.io_node; 0 on success, sets dc_xferedlen.
status_t disk_docdb(disk_t *pd, docdb_t *dc);
// The text buffer docdb_errtext fills.
#define DOCDB_ERRTEXT_SIZE 512
// Readable failure text of a failed request, parts joined by `sep`, into DOCDB_ERRTEXT_SIZE bytes.
void docdb_errtext(const docdb_t *dc, char *text, const char *sep);
// The same into `size` bytes; 1 when the text was cut to fit, else 0.
int docdb_errtext_n(const docdb_t *dc, char *text, size_t size, const char *sep);

VLK_END_DECLS
