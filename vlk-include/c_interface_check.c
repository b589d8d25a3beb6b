/* Compiled as C in every build: the platform interface is plain C, so a platform library written
   in C can provide it. */
#include "vlk_clock.h"
#include "vlk_docdb.h"
#include "vlk_evt.h"
#include "vlk_ioctl.h"
#include "vlk_mcall.h"
#include "vlk_pr.h"
#include "vlk_sys.h"
#include "vlk_types.h"

VLK_STATIC_ASSERT(sizeof(iohdr_t) == 592, "the request header has the same layout in C");
VLK_STATIC_ASSERT(sizeof(evt_t) == 48, "the event header has the same layout in C");
