// Basic platform types shared by every platform interface. Every platform header is plain C: a
// platform library may be written in C, and C++ callers see the same declarations (vlk_cxx.h adds
// the C++ conveniences).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define VLK_BEGIN_DECLS extern "C" {
#define VLK_END_DECLS }
#define VLK_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VLK_BEGIN_DECLS
#define VLK_END_DECLS
#define VLK_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
#define VLK_NORETURN __attribute__((noreturn))

typedef uint8_t vlk_u8;
typedef uint16_t vlk_u16;
typedef uint32_t vlk_u32;
typedef uint64_t vlk_u64;
typedef bool vlk_bool;

// Status of a platform operation (drive commands, stamps).
typedef int status_t;
enum {
    TE_PASS = 0,     // success
    TE_FAIL = 1,     // generic failure
    TE_CHKCOND = 2,  // the drive answered CHECK CONDITION; sense data is valid
    TE_TIMEOUT = 3,  // the command timed out
    TE_INVAL = 4,    // the request itself is malformed
    TE_NOPATH = 5,   // no path to the drive
    TE_NOMEM = 6,    // out of memory
};

// The platform's two-pointer list link.
typedef struct ea_dlist_t {
    struct ea_dlist_t *next;
    struct ea_dlist_t *prev;
} ea_dlist_t;

typedef vlk_u8 node_t;
