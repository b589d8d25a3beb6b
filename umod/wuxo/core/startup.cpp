// Start-up sequence: every wait is an endless retry with a fixed pause.
#include "startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "mcall_request.h"
#include "settings.h"
#include "vlk_clock.h"
#include "vlk_mcall.h"
#include "vlk_pr.h"
#include "vlk_sys.h"

// Filled once by get_node_info and never freed; wait_for_platform reads this node's number from
// it.
cinfo_t *node_info = nullptr;

static void open_system_device(void)
{
    wuxo_log(WUXO_PROGRESS, "Open system device...");
    while (!sc_open_try()) {
        wuxo_log(WUXO_ERROR, "Unable to open vlk device");
        vlk_sleep(RETRY_PAUSE);
    }
}

static void get_node_info(void)
{
    // Retries the allocation until it succeeds, then retries the check on that same record until
    // it passes; a failed check keeps the record rather than allocating a new one.
    while (!node_info) {
        node_info = static_cast<cinfo_t *>(ioctl_alloc(SCCMD_GETCINFO, sizeof(cinfo_t)));
        if (!node_info) {
            wuxo_log(WUXO_ERROR, "Unable to get node info");
            vlk_sleep(RETRY_PAUSE);
        }
    }
    while (ioctl_check(node_info) != 0) {
        wuxo_log(WUXO_ERROR, "Unable to get node info");
        vlk_sleep(RETRY_PAUSE);
    }
}

static void attach_system_manager(void)
{
    wuxo_log(WUXO_PROGRESS, "Attach to system manager...");
    while (vlkopen_sys(1) != 0) {
        wuxo_log(WUXO_ERROR, "Unable to attach to system manager");
        vlk_sleep(RETRY_PAUSE);
    }
}

// True when the system manager reports it is started and not recovering from a power failure.
static bool system_manager_ready(mc_request<mc_startup_state_t> &req)
{
    // A failed call returns false, so the caller pauses and calls again with the same request.
    if (vlkcall(req.addr()) != 0) {
        wuxo_log(WUXO_ERROR, "Could not call system manager: %s", req->mc.mc_ertxt);
        return false;
    }
    unsigned mode = (unsigned)req->mcss_startup_mode;
    // Modes above 15 lie outside the 16-bit mask, so they are reported as unknown before any shift
    // is made.
    if (mode > 15) {
        wuxo_log(WUXO_ERROR, "Unknown startup mode: %u", mode);
    } else if ((1u << mode) & 0x805Fu) {
        wuxo_log(WUXO_ERROR, "System manager state: %s", req->mcss_state_text);
    } else if (mode == MS_STARTED) {
        // Started is not enough: a system still recovering from a power failure counts as not
        // ready.
        if (!req->mcss_pfail_on)
            return true;
        wuxo_log(WUXO_ERROR, "System recovering from powerfail: %s", req->mcss_state_text);
    } else {
        wuxo_log(WUXO_ERROR, "Unknown startup mode: %u", mode);
    }
    return false;
}

static void wait_system_manager_ready(void)
{
    wuxo_log(WUXO_PROGRESS, "Waiting for system manager ready...");
    mc_request<mc_startup_state_t> req(MC_STARTUP_STATE);
    for (;;) {
        // A request that could not be allocated is made again on the next round instead of ending
        // the wait.
        if (!req) {
            wuxo_log(WUXO_ERROR, "Could not call system manager: %s", "request allocation failed");
            req.reset(MC_STARTUP_STATE);
        } else if (system_manager_ready(req)) {
            return;
        }
        vlk_sleep(RETRY_PAUSE);
    }
}

static void read_system_serial(void)
{
    // On any failure the serial becomes "Unknown" and start-up goes on: this is the one step that
    // does not retry.
    mc_request<sysinfo_t> req(MC_SYSINFO);
    if (req && vlkcall(req.addr()) == 0) {
        size_t n = strnlen(req->si_sernum, sizeof(req->si_sernum));
        memcpy(sys_sn, req->si_sernum, n);
        sys_sn[n] = '\0';
        return;
    }
    wuxo_log(WUXO_ERROR, "Error getting system info: %s", req ? req->mc.mc_ertxt : "request allocation failed");
    vlk_strncpy(sys_sn, "Unknown", sizeof(sys_sn));
}

// Made, or there already as a directory (a link to one counts): a file or anything else in its
// place fails like a failed mkdir, since every pull would fail.
static int make_directory(const char *dir)
{
    if (mkdir(dir, LOGDUMP_DIR_MODE) == 0)
        return 0;
    // EEXIST alone does not prove a directory, so stat, which follows links, checks what is there.
    if (errno != EEXIST)
        return errno;
    struct stat st;
    if (stat(dir, &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

static void make_dump_directory(void)
{
    const char *dir = logdump_dir();
    // Loops until make_directory returns 0, logging the errno-style code each time.
    while (int err = make_directory(dir)) {
        wuxo_log(WUXO_ERROR, "Error opening log dump directory %s. Error is %d: %s", dir, err, strerror(err));
        vlk_sleep(RETRY_PAUSE);
    }
}

static void wait_repository(void)
{
    pr_init();
    // pr_init runs once; only the state is polled until the repository is on the admin volume.
    while (pr_get_state() != PR_STATE_ON_ADMIN_VOL) {
        wuxo_log(WUXO_PROGRESS, "Waiting for PR ready...");
        vlk_sleep(RETRY_PAUSE);
    }
}

void wait_for_platform(const char *program)
{
    vlk_init_panic(1);
    logmgr_spawn_monitorthread(program, 0);
    open_system_device();
    get_node_info();
    attach_system_manager();
    wait_system_manager_ready();
    read_system_serial();
    make_dump_directory();
    wait_repository();
    // Taken from node info only after every wait has returned.
    mynode = node_info->ci_cstate.cs_mynode;
}
