// One drive's error history pulled into a dump file.
#include "pull.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collect/dump_writer.h"
#include "collect/dumpfile.h"
#include "core/outcome.h"
#include "core/settings.h"
#include "vlk_clock.h"
#include "vlk_cxx.h"

const vlk_u8 BUFFER_MODE_CREATE = 0x3C;
const vlk_u8 BUFFER_MODE_READ = 0x1C;
const vlk_u8 BUFFER_MODE_CLEAR = 0x1C;
const vlk_u8 BUFFER_ID_CREATE = 0x03;
const vlk_u8 BUFFER_ID_READ_SHORT = 0x80;
const vlk_u8 BUFFER_ID_CLEAR = 0xFF;

static const vlk_u8 READ_BUFFER = 0x3C;

int init_cdb(docdb_t *dc, disk_t *pd, int buflen, int time_out, char buftype)
{
    dc->dc_hdr.io_cmd = SCCMD_DOCDB;
    dc->dc_buftype = buftype;
    dc->dc_buflen = (vlk_u32)buflen;
    dc->dc_hdr.io_len = dc->dc_buflen + (vlk_u32)sizeof(docdb_t);
    dc->dc_msec = (vlk_u32)time_out;
    dc->dc_pdid = pd->d_id;
    port_t *port = disk_primary(pd);
    if (!port)
        return -1;
    dc->dc_handle = reinterpret_cast<void *>(port->p_handle);
    dc->dc_hdr.io_node = (vlk_u8)disk_primarynode(pd);
    return 0;
}

void cdb_create(docdb_t *dc)
{
    dc->dc_cdb[0] = READ_BUFFER;
    dc->dc_cdb[1] = BUFFER_MODE_CREATE;
    dc->dc_cdb[2] = BUFFER_ID_CREATE;
}

void cdb_read(docdb_t *dc)
{
    dc->dc_cdb[0] = READ_BUFFER;
    dc->dc_cdb[1] = BUFFER_MODE_READ;
    dc->dc_cdb[2] = BUFFER_ID_READ_SHORT;
    dc->dc_cdb[3] = 0;
    dc->dc_cdb[4] = 0;
    dc->dc_cdb[5] = 0;
    dc->dc_cdb[6] = (vlk_u8)((ALLOC_LEN >> 16) & 0xFF);
    dc->dc_cdb[7] = (vlk_u8)((ALLOC_LEN >> 8) & 0xFF);
    dc->dc_cdb[8] = (vlk_u8)(ALLOC_LEN & 0xFF);
}

void cdb_clear(docdb_t *dc)
{
    dc->dc_cdb[0] = READ_BUFFER;
    dc->dc_cdb[1] = BUFFER_MODE_CLEAR;
    dc->dc_cdb[2] = BUFFER_ID_CLEAR;
}

// Appends to errbuf, keeping the whole at most 511 characters.
static void errbuf_append(char *errbuf, const char *a, const char *b = "")
{
    size_t used = strlen(errbuf);
    snprintf(errbuf + used, 512 - used, "%s%s", a, b);
}

// The drive's own answer to a read at the end of a history whose size is an exact multiple of
// the piece: ILLEGAL REQUEST, invalid field in CDB (05/24/00), after a full piece, with no data.
// Any other failure of a read leaves a piece of the history missing.
static bool end_of_history(status_t status, const docdb_t *dc, vlk_u32 offset, vlk_u32 xfered)
{
    if (status != TE_CHKCOND || offset == 0 || xfered != 0)
        return false;
    const vlk_u8 *s = dc->dc_sense;
    vlk_u8 form = s[0] & 0x7F;
    if (form == 0x70 || form == 0x71)
        return (s[2] & 0x0F) == 0x05 && s[12] == 0x24 && s[13] == 0x00;
    if (form == 0x72 || form == 0x73)
        return (s[1] & 0x0F) == 0x05 && s[2] == 0x24 && s[3] == 0x00;
    return false;
}

// The pull's request with its ALLOC_LEN-byte data buffer, kept by each thread from one pull to
// the next (both threads may pull). It is zeroed whole before each pull, so every command carries
// the bytes a freshly allocated, zero-filled request would, and a drive that reports more than it
// sent can put nothing of another drive's history into this one's dump.
static docdb_t *pull_request()
{
    struct kept_request {
        docdb_t *dc = nullptr;
        size_t size = 0;
        ~kept_request() { ioctl_free(&dc); }
    };
    static thread_local kept_request kept;
    size_t size = sizeof(docdb_t) + (size_t)ALLOC_LEN;
    if (kept.dc && kept.size == size) {
        memset(kept.dc, 0, size);
        kept.dc->dc_hdr.io_cmd = SCCMD_DOCDB;
        kept.dc->dc_hdr.io_len = (vlk_u32)size;
        return kept.dc;
    }
    ioctl_free(&kept.dc);
    kept.dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, size));
    kept.size = kept.dc ? size : 0;
    return kept.dc;
}

int wuxo_action(disk_t *pd, time_t *ftime)
{
    int status = 0;
    char errbuf[512] = "";
    char tmpbuf[512] = "";
    char fname[128] = "";
    dump_writer_t dump;
    bool opened = false;
    vlk_u32 totlen = 0;

    wuxo_log(WUXO_PROGRESS, "Initializing CDB");
    docdb_t *dc = pull_request();
    char buftype = buftype_from_cdb(READ_BUFFER);

    if (!dc) {
        errbuf_append(errbuf, "Error initializing CDB: request allocation failed");
        status = -1;
    } else if (init_cdb(dc, pd, ALLOC_LEN, DOCDB_TIMEOUT_MS, buftype) != 0) {
        errbuf_append(errbuf, "Error initializing CDB: port missing");
        status = -1;
    } else {
        cdb_create(dc);
        wuxo_log(WUXO_PROGRESS, "Creating new nexus and snapshot");
        if (disk_docdb(pd, dc) != 0) {
            docdb_errtext(dc, tmpbuf, " ");
            errbuf_append(errbuf, "Error creating new error history snapshot. Msg: ", tmpbuf);
            status = -1;
        } else {
            *ftime = vlk_time();
            get_logdump_fname(pd, fname, *ftime);
            opened = dump_open(&dump, fname);
            if (!opened) {
                errbuf_append(errbuf, "Failed to create file ", fname);
                status = -1;
            }
        }
    }

    if (opened) {
        bool complete = true;       // every piece read and written
        bool write_failed = false;  // the dump file, not the drive, fell short
        cdb_read(dc);
        vlk_u32 offset = 0;
        for (;;) {
            status_t rc = disk_docdb(pd, dc);
            // Never trust a transferred length beyond the request's own buffer.
            vlk_u32 xfered = std::min(dc->dc_xferedlen, dc->dc_buflen);
            if (rc != 0) {
                docdb_errtext(dc, tmpbuf, " ");
                errbuf_append(errbuf, "Error transfering log data: ", tmpbuf);
                if (!end_of_history(rc, dc, offset, xfered)) {
                    status = -1;
                    complete = false;
                }
            }
            totlen += xfered;
            wuxo_log(WUXO_PROGRESS, "Number of bytes read %u.", xfered);
            if (xfered != 0) {
                size_t due = xfered / 4;
                size_t written = dump_write(&dump, dc->dc_buffer, due * 4) / 4;
                if (written < due) {
                    int err = errno;
                    wuxo_log(WUXO_DEBUG, "Count written vs. Transfered length: %d:%d", (int)written, (int)due);
                    snprintf(tmpbuf, sizeof(tmpbuf), "Error occurred writing file %s: %s", fname, strerror(err));
                    errbuf_append(errbuf, tmpbuf);
                    status = -1;
                    complete = false;
                    write_failed = true;
                    break;
                }
            }
            if (xfered < (vlk_u32)ALLOC_LEN)
                break;
            if (totlen >= (vlk_u32)MAX_LOG_SIZE)
                break;
            if (strcmp(pd->d_vendor_id, "SEAGATE") == 0 && totlen >= (vlk_u32)LOG_SIZE_SEAGATE)
                break;
            offset += xfered;
            dc->dc_cdb[3] = (vlk_u8)((offset >> 16) & 0xFF);
            dc->dc_cdb[4] = (vlk_u8)((offset >> 8) & 0xFF);
            dc->dc_cdb[5] = (vlk_u8)(offset & 0xFF);
        }
        wuxo_log(WUXO_PROGRESS, "Completing read. Total number of bytes read %u.", totlen);

        cdb_clear(dc);
        wuxo_log(WUXO_PROGRESS, "Clearing error history");
        if (disk_docdb(pd, dc) != 0) {
            docdb_errtext(dc, tmpbuf, " ");
            errbuf_append(errbuf, "Error clearing error history. Msg: ", tmpbuf);
            status = -1;
        }
        if (!dump_close(&dump)) {
            errbuf_append(errbuf, "Failed to close file ", fname);
            status = -1;
            complete = false;
            write_failed = true;
        }
        // A failed clear alone leaves a complete dump: it keeps its name, the pull still fails.
        // What a drive failing mid-history sent is kept apart: a dying drive's partial history is
        // worth having, but never under a name that says it is whole. A dump the file system cut
        // short is no such history, and keeping it would leave a full disk fuller.
        if (write_failed) {
            dump_discard(&dump);
        } else if (!complete) {
            char partial[128 + 16];
            if (dump_keep_partial(&dump, fname, partial, sizeof(partial)))
                wuxo_log(WUXO_PROGRESS, "Partial log kept in %s", partial);
        } else if (!dump_publish(&dump, fname)) {
            errbuf_append(errbuf, "Failed to create file ", fname);
            status = -1;
        }
    }

    if (status != 0)
        wuxo_log(WUXO_ERROR, "Error dumping log. Drive: %016llX. Message: %s.", (unsigned long long)pd->d_wwn, errbuf);
    report_pull(pd->d_wwn, status, totlen, *ftime, errbuf);
    return status;
}

int pull_and_record(time_t now, disk_t *pd, log_rec_t *rec, vlk_u32 reclen, pull_result_t *out)
{
    *out = pull_result_t{};
    char key[20];
    char tbuf[TIME_TEXT_SIZE];
    time_t ftime = 0;
    snprintf(key, sizeof(key), "%016llX", (unsigned long long)pd->d_wwn);
    get_time_local(now, tbuf, sizeof(tbuf));
    wuxo_log(WUXO_PROGRESS, "WUXO started on pd %016llX at %s", (unsigned long long)pd->d_wwn, tbuf);
    int status = wuxo_action(pd, &ftime);
    out->ftime = ftime;
    get_time_local(vlk_time(), tbuf, sizeof(tbuf));
    wuxo_log(WUXO_PROGRESS, "WUXO finished on PD %016llX at %s", (unsigned long long)pd->d_wwn, tbuf);
    if (status != 0)
        return status;
    wuxo_log(WUXO_PROGRESS, "Updating PR table");
    out->recorded = record_pull_time(rec, reclen, key, pd, ftime, &out->replaced) == 0;
    return 0;
}

int do_wuxo(time_t now, disk_t *pd, log_rec_t *rec, vlk_u32 reclen, const char * /*sys_sn*/)
{
    pull_result_t out;
    return pull_and_record(now, pd, rec, reclen, &out);
}
