// The Application Client log page (0Fh) written with one LOG SELECT.
#include "acl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "collect/docdb_request.h"
#include "collect/pull.h"
#include "core/mcall_request.h"
#include "core/outcome.h"
#include "core/settings.h"
#include "vlk_clock.h"
#include "vlk_sys.h"

// Rows are stamped in this order, and the null key ends the table. Values stay between stamps: a
// refresh that fails leaves the value set by an earlier call in place.
acl_tbl_entry_t acl_tbl[14] = {
    {"SystemModel", nullptr}, {"TimeStamp", nullptr}, {"ChangeCause", nullptr}, {"SystemPN", nullptr},
    {"SystemID", nullptr},    {"SystemSN", nullptr},  {"CageNum", nullptr},     {"MagNum", nullptr},
    {"SlotNum", nullptr},     {"DriveWWN", nullptr},  {"DriveBrFW", nullptr},   {"CageFW", nullptr},
    {"VlkRev", nullptr},      {nullptr, nullptr},
};

static const vlk_u8 LOG_SELECT = 0x4C;
// Content bytes per parameter: each 256-byte parameter is a 4-byte header and 252 bytes of text.
static constexpr int ACL_PARAM_LEN = 252;
// The page's range of parameter codes, 1000h to 1004h: enough for the longest content (1023
// characters and the terminator).
static constexpr int ACL_NUM_PARAMS = 5;
static_assert(ACL_NUM_PARAMS * ACL_PARAM_LEN >= 1024, "the range holds the longest content and its terminator");

void set_acl_field(const char *key, const char *value, int len)
{
    // Only the first row with a matching key is set; an unknown key changes nothing.
    for (acl_tbl_entry_t *row = acl_tbl; row->key; row++) {
        if (strcmp(row->key, key) != 0)
            continue;
        // Exactly len bytes are copied and then terminated, so value need not be terminated. The
        // old value is freed only once the copy exists.
        char *copy = static_cast<char *>(malloc((size_t)len + 1));
        if (!copy)
            return;  // the old value stays
        memcpy(copy, value, (size_t)len);
        copy[len] = '\0';
        free(row->value);
        row->value = copy;
        return;
    }
}

static void set_field_text(const char *key, const char *text)
{
    set_acl_field(key, text, (int)strlen(text));
}

static void refresh_system_fields(const char *cause)
{
    char tmpbuf[128];
    mc_request<sysinfo_t> req(MC_SYSINFO);
    // A system query that fails or could not be allocated returns before any field is set, so all
    // six of these fields, ChangeCause included, keep their earlier values.
    if (!req || vlkcall(req.addr()) != 0)
        return;
    snprintf(tmpbuf, sizeof(tmpbuf), "%s", ext_findtext(sys_series_xlat, req->si_series, 0));
    set_field_text("SystemModel", tmpbuf);
    get_time_global(vlk_time(), tmpbuf, sizeof(tmpbuf));
    set_field_text("TimeStamp", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%s", cause);
    set_field_text("ChangeCause", tmpbuf);
    // The precision bounds the read to the field's size, so a field that fills its array without a
    // terminator is read no further.
    snprintf(tmpbuf, sizeof(tmpbuf), "%.*s", (int)sizeof(req->si_sysname), req->si_sysname);
    set_field_text("SystemPN", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%d", (int)req->si_sysid);
    set_field_text("SystemID", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%.*s", (int)sizeof(req->si_sernum), req->si_sernum);
    set_field_text("SystemSN", tmpbuf);
}

static void refresh_drive_fields(const disk_t *pd)
{
    char tmpbuf[128];
    // Position values are written in decimal and the WWN as 16 upper-case hex digits.
    snprintf(tmpbuf, sizeof(tmpbuf), "%d", (int)pd->d_jpos.jp_jbid);
    set_field_text("CageNum", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%d", pd->d_jpos.jp_sled);
    set_field_text("MagNum", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%d", pd->d_jpos.jp_disk);
    set_field_text("SlotNum", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%016llX", (unsigned long long)pd->d_wwn);
    set_field_text("DriveWWN", tmpbuf);
    snprintf(tmpbuf, sizeof(tmpbuf), "%.*s", (int)sizeof(pd->d_prod_rev_level), pd->d_prod_rev_level);
    set_field_text("DriveBrFW", tmpbuf);
}

static void refresh_cage_firmware(const disk_t *pd)
{
    char tmpbuf[128];
    mc_request<showjbod_t> req(MCJB_SHOW);
    if (!req || vlkmcall(req.addr()) != 0)
        return;
    // Only the cage whose id matches the drive's position is used, and with no match CageFW keeps
    // its earlier value. The text is the two states' revisions joined by a slash.
    for (vlk_u32 i = 0; i < req->showjbod_count; i++) {
        const jbod_t *jb = &req->showjbod_jbods[i];
        if (jb->jb_id != pd->d_jpos.jp_jbid)
            continue;
        snprintf(tmpbuf, sizeof(tmpbuf), "%.*s/%.*s", (int)sizeof(jb->jb_astate.js_prod_rev),
                 jb->jb_astate.js_prod_rev, (int)sizeof(jb->jb_bstate.js_prod_rev), jb->jb_bstate.js_prod_rev);
        set_field_text("CageFW", tmpbuf);
        return;
    }
}

static void refresh_release_version(void)
{
    char tmpbuf[128];
    mc_request<sysversion_t> req(MC_VERSIONS);
    if (!req || vlkcall(req.addr()) != 0)
        return;
    snprintf(tmpbuf, sizeof(tmpbuf), "%.*s", (int)sizeof(req->sv_releaseversion), req->sv_releaseversion);
    set_field_text("VlkRev", tmpbuf);
}

// The items of every row with a value, in table order, cut at 1023 characters.
static void build_content(char *acl_buf)
{
    char tmpbuf[128];
    for (const acl_tbl_entry_t *row = acl_tbl; row->key; row++) {
        if (!row->value)
            continue;
        // Each item is "key:value" followed by a tab, cut at 127 characters by tmpbuf.
        snprintf(tmpbuf, sizeof(tmpbuf), "%s%s%s%s", row->key, ":", row->value, "\t");
        size_t used = strlen(acl_buf);
        // At most 1023 - used characters are appended, so the 1024-byte buffer keeps its
        // terminator; an item that does not fit is cut, and once the buffer is full every later
        // item adds nothing.
        strncat(acl_buf, tmpbuf, 1023 - used);
    }
}

static void fill_page(vlk_u8 *buf, const char *content, int num_par, int buflen)
{
    size_t len = strlen(content);
    memset(buf, 0, (size_t)buflen);
    // Page code 0Fh, then the page length, which leaves out these 4 bytes: with 5 parameters, 1284
    // - 4 = 1280, written as 05h and 00h.
    buf[0] = 0x0F;
    buf[1] = 0x00;
    buf[2] = (vlk_u8)(((buflen - 4) >> 8) & 0xFF);
    buf[3] = (vlk_u8)((buflen - 4) & 0xFF);
    for (int i = 0; i < num_par; i++) {
        // Parameters lie 256 bytes apart, and the second code byte is the index, so the codes run
        // from 1000h to 1004h.
        vlk_u8 *par = buf + 4 + i * 256;
        par[0] = 0x10;
        par[1] = (vlk_u8)i;
        par[2] = 0x83;
        // The parameter length, 252 (FCh), matches ACL_PARAM_LEN.
        par[3] = 0xFC;
        // Parameter i carries content from offset i × 252: a 600-character text fills parameters 0
        // and 1 whole and 96 bytes of parameter 2, and leaves 3 and 4 zero.
        size_t from = (size_t)i * ACL_PARAM_LEN;
        if (from < len)
            memcpy(par + 4, content + from, std::min(len - from, (size_t)ACL_PARAM_LEN));
    }
}


status_t write_acl(disk_t *pd, const char *cause)
{
    char acl_buf[1024] = {0};
    char errbuf[512] = {0};

    // Each refresh writes the shared table, which build_content then reads, so all four run first.
    refresh_system_fields(cause);
    refresh_drive_fields(pd);
    refresh_cage_firmware(pd);
    refresh_release_version();

    build_content(acl_buf);
    wuxo_log(WUXO_DEBUG, "ACL content: %s", acl_buf);
    // Every parameter of the range is sent, those past the content zero-filled: the drive keeps
    // parameters that a list leaves out, and an earlier, longer stamp's tail would otherwise
    // still read as part of this one.
    int num_par = ACL_NUM_PARAMS;
    // 5 × 256 + 4 = 1284 bytes.
    int buflen = num_par * 256 + 4;
    wuxo_log(WUXO_DEBUG, "num of par %d, buflen %d", num_par, buflen);

    wuxo_log(WUXO_PROGRESS, "Initializing CDB");
    docdb_request req((size_t)buflen);
    docdb_t *dc = req.get();
    if (!dc) {
        wuxo_log(WUXO_ERROR, "Error writing ACL page. Drive: %016llX. Message: %s", (unsigned long long)pd->d_wwn,
                 "request allocation failed");
        report_stamp(pd->d_wwn, TE_NOMEM, FAIL_OTHER, "Error writing ACL page: request allocation failed");
        return TE_NOMEM;
    }
    // Any nonzero result from init_cdb is recorded and returned as no path.
    if (init_cdb(dc, pd, buflen, DOCDB_TIMEOUT_MS, buftype_from_cdb(LOG_SELECT)) != 0) {
        wuxo_log(WUXO_ERROR, "Error writing ACL page. Drive: %016llX. Message: no path to disk",
                 (unsigned long long)pd->d_wwn);
        report_stamp(pd->d_wwn, TE_NOPATH, FAIL_NO_PATH, "Error writing ACL page: no path to disk");
        return TE_NOPATH;
    }
    // The last bytes carry the parameter list length, high byte first: 1284 gives 05h and 04h.
    const vlk_u8 cdb[10] = {LOG_SELECT, 0x01, 0x40, 0, 0, 0, 0, (vlk_u8)((buflen >> 8) & 0xFF),
                            (vlk_u8)(buflen & 0xFF), 0};
    memcpy(dc->dc_cdb, cdb, sizeof(cdb));
    fill_page(dc->dc_buffer, acl_buf, num_par, buflen);

    status_t status = disk_docdb(pd, dc);
    // A success is recorded with an empty text and FAIL_OTHER as the reason.
    if (status == TE_PASS) {
        wuxo_log(WUXO_PROGRESS, "Number of bytes written %d to ACL page", (int)dc->dc_xferedlen);
        report_stamp(pd->d_wwn, TE_PASS, FAIL_OTHER, "");
        return status;
    }
    // A single retry, after ACL_RETRY_PAUSE, resends the same request and page.
    vlk_sleep(ACL_RETRY_PAUSE);
    status_t retry = disk_docdb(pd, dc);
    // The drive holds the stamp when the retry went through.
    if (retry == TE_PASS) {
        wuxo_log(WUXO_PROGRESS, "Number of bytes written %d to ACL page", (int)dc->dc_xferedlen);
        report_stamp(pd->d_wwn, TE_PASS, FAIL_OTHER, "");
    } else {
        docdb_errtext(dc, errbuf, " ");
        wuxo_log(WUXO_ERROR, "Error writing ACL page. Drive: %016llX. Message: %s", (unsigned long long)pd->d_wwn,
                 errbuf);
        char text[FAIL_TEXT_SIZE];
        // Cut to the record's size: the log line above carries the whole text.
        if (snprintf(text, sizeof(text), "Error writing ACL page: %s", errbuf) >= (int)sizeof(text))
            text[sizeof(text) - 1] = '\0';
        // A retry that found no path is recorded as FAIL_NO_PATH, and any other failure as
        // FAIL_LOG_SELECT.
        report_stamp(pd->d_wwn, retry, retry == TE_NOPATH ? FAIL_NO_PATH : FAIL_LOG_SELECT, text);
    }
    return status;
}
