// System services: start-up hooks, threads, diagnostics, translation tables, string helpers.
#pragma once

#include "vlk_types.h"

VLK_BEGIN_DECLS

int sc_open_try(void);
int vlkopen_sys(int flags);
// Returns when this process's node is the system master.
void wait_for_this_node_master(void);
// The system's master node now, -1 when it cannot be told.
int vlk_master_node(void);
// This process's node.
int vlk_this_node(void);
// Non-zero while this node is the master: a consumer that waited for mastership asks it to learn
// that its node has lost it.
int vlk_this_node_is_master(void);

int vlk_thread_create(int (*function)(void *), void *argument);
void vlk_init_panic(int flags);
int logmgr_spawn_monitorthread(const char *program, int flags);
VLK_NORETURN void vlk_panic(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vlk_print_no_evt(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vlk_coding_bug(int level, const char *file, int line, const char *message);
int vlk_getpid(void);
extern const char *const vlk_dtformat;
void util_expand_args(int *argc, char ***argv);

int vlk_strcmp(const char *a, const char *b);
int vlk_strncmp(const char *a, const char *b, size_t n);
// Copies at most n - 1 characters and always terminates dst.
char *vlk_strncpy(char *dst, const char *src, size_t n);

typedef struct textxlat_t {
    int tx_code;
    const char *tx_text;
} textxlat_t;
typedef struct ext_textxlat_t {
    int ext_txcode;
    const char *ext_sh_text;
    const char *ext_long_text;
} ext_textxlat_t;
extern const textxlat_t disk_state_xlat[];
extern const textxlat_t dskstc_reason_xlat[];
extern const ext_textxlat_t sys_series_xlat[];
// A printable text for every code.
const char *findtext(const textxlat_t *table, int code);
const char *ext_findtext(const ext_textxlat_t *table, int code, int long_text);

// The fixed absolute path `path` as this process sees it: under $VLK_ROOT when set.
const char *vlk_path(const char *path);

VLK_END_DECLS
