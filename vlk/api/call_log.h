// Optional record of every platform call a process makes ($VLK_CALL_LOG names the file).
#pragma once

namespace vlk {
void note_call(const char *name);
}
