// Basic platform types shared by every platform interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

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
struct ea_dlist_t {
    ea_dlist_t *next;
    ea_dlist_t *prev;
};

typedef vlk_u8 node_t;
