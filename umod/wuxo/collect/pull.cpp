// One drive's error history pulled into a dump file.
#include "pull.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collect/dumpfile.h"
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

// Creates the dump without following a symbolic link planted under its name.
static FILE *open_dump(const char *fname)
{
    int fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *fp = fdopen(fd, "wb");
    if (!fp)
        close(fd);
    return fp;
}

namespace {
// The request of one pull, freed on every path.
struct docdb_request {
    docdb_t *dc = static_cast<docdb_t *>(ioctl_alloc(SCCMD_DOCDB, sizeof(docdb_t) + (size_t)ALLOC_LEN));
    ~docdb_request() { ioctl_free(&dc); }
};
}  // namespace

int wuxo_action(disk_t *pd, time_t *ftime)
{
    int status = 0;
    char errbuf[512] = "";
    char tmpbuf[512] = "";
    char fname[128] = "";
    FILE *fp = nullptr;

    wuxo_log(WUXO_PROGRESS, "Initializing CDB");
    docdb_request req;
    docdb_t *dc = req.dc;
    char buftype = buftype_from_cdb(READ_BUFFER);

    if (!dc) {
        errbuf_append(errbuf, "Error initializing CDB: request allocation failed");
        status = -1;
    } else if (init_cdb(dc, pd, ALLOC_LEN, 30000, buftype) != 0) {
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
            fp = open_dump(fname);
            if (!fp) {
                errbuf_append(errbuf, "Failed to create file ", fname);
                status = -1;
            }
        }
    }

    if (fp) {
        cdb_read(dc);
        vlk_u32 totlen = 0;
        vlk_u32 offset = 0;
        for (;;) {
            bool failed = disk_docdb(pd, dc) != 0;
            // Never trust a transferred length beyond the request's own buffer.
            vlk_u32 xfered = std::min(dc->dc_xferedlen, dc->dc_buflen);
            if (failed) {
                docdb_errtext(dc, tmpbuf, " ");
                errbuf_append(errbuf, "Error transfering log data: ", tmpbuf);
                // A failed read right after a full piece that transferred nothing is the end of a
                // history whose size is an exact multiple of the piece size; any other is a failure.
                if (offset == 0 || xfered != 0)
                    status = -1;
            }
            totlen += xfered;
            wuxo_log(WUXO_PROGRESS, "Number of bytes read %u.", xfered);
            if (xfered != 0) {
                size_t due = xfered / 4;
                size_t written = fwrite(dc->dc_buffer, 4, due, fp);
                if (written < due) {
                    wuxo_log(WUXO_DEBUG, "Count written vs. Transfered length: %d:%d", (int)written, (int)due);
                    snprintf(tmpbuf, sizeof(tmpbuf), "Error occurred writing file %s: %s", fname, strerror(errno));
                    errbuf_append(errbuf, tmpbuf);
                    status = -1;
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
        if (fclose(fp) != 0) {
            errbuf_append(errbuf, "Failed to close file ", fname);
            status = -1;
        }
    }

    if (status != 0)
        wuxo_log(WUXO_ERROR, "Error dumping log. Drive: %016llX. Message: %s.", (unsigned long long)pd->d_wwn, errbuf);
    return status;
}

int do_wuxo(time_t now, disk_t *pd, log_rec_t *rec, vlk_u32 reclen, const char * /*sys_sn*/)
{
    char key[20];
    char tbuf[32];
    time_t ftime = 0;
    snprintf(key, sizeof(key), "%016llX", (unsigned long long)pd->d_wwn);
    get_time_local(now, tbuf, sizeof(tbuf));
    wuxo_log(WUXO_PROGRESS, "WUXO started on pd %016llX at %s", (unsigned long long)pd->d_wwn, tbuf);
    int status = wuxo_action(pd, &ftime);
    get_time_local(vlk_time(), tbuf, sizeof(tbuf));
    wuxo_log(WUXO_PROGRESS, "WUXO finished on PD %016llX at %s", (unsigned long long)pd->d_wwn, tbuf);
    if (status != 0)
        return status;
    wuxo_log(WUXO_PROGRESS, "Updating PR table");
    update_pr(rec, reclen, key, pd, ftime);
    return 0;
}
