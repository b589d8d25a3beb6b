// System services: start-up hooks, threads, diagnostics and string helpers.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../platform.h"
#include "call_log.h"
#include "master_work.h"
#include "vlk_sys.h"

int sc_open_try(void)
{
    vlk::note_call("sc_open_try");
    // The back end's bool becomes the 1 or 0 that C callers test.
    return vlk::platform().system->open_device() ? 1 : 0;
}

int vlkopen_sys(int /*flags*/)
{
    vlk::note_call("vlkopen_sys");
    return vlk::platform().system->attach();
}

void wait_for_this_node_master(void)
{
    vlk::note_call("wait_for_this_node_master");
    // Every node serves, master or not: its drive events are queued and its drives reachable.
    if (vlk::platform().serve)
        vlk::platform().serve();
    // Serving starts before the wait, so a node that never becomes master still serves; this call
    // blocks until this node holds mastership.
    vlk::platform().mastership->wait_until_master();
    // Reached only after wait_until_master returns.
    vlk::note_master_thread();
}

int vlk_master_node(void)
{
    return vlk::platform().mastership->master_node();
}

int vlk_this_node(void)
{
    return vlk::platform().mastership->this_node();
}

int vlk_this_node_is_master(void)
{
    return vlk::platform().mastership->is_master() ? 1 : 0;
}

int vlk_thread_create(int (*function)(void *), void *argument)
{
    vlk::note_call("vlk_thread_create");
    // Any nonzero answer refuses the thread with -1 before one is started.
    if (vlk::platform().system->thread_admission())
        return -1;
    try {
        // Detached, so no one joins the thread and the function's int result is dropped;
        // std::thread reports failure by throwing std::system_error, which the catch below turns
        // into -1.
        std::thread([function, argument] { function(argument); }).detach();
    } catch (const std::exception &) {
        return -1;
    }
    return 0;
}

void vlk_init_panic(int /*flags*/)
{
    vlk::note_call("vlk_init_panic");
}

int logmgr_spawn_monitorthread(const char * /*program*/, int /*flags*/)
{
    vlk::note_call("logmgr_spawn_monitorthread");
    return 0;
}

void vlk_panic(const char *format, ...)
{
    // Flushing stdout first keeps earlier normal output ahead of the panic text.
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    fputs("PANIC: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
    // abort ends the process at once, without running atexit handlers.
    abort();
}

void vlk_print_no_evt(const char *format, ...)
{
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

void vlk_coding_bug(int level, const char *file, int line, const char *message)
{
    fflush(stdout);
    fprintf(stderr, "Coding bug (level %d) at %s:%d: %s", level, file, line, message);
    // A newline is added only when the message lacks one; the empty check comes first, so
    // strlen(message) - 1 never wraps around. For "x" a newline is added, for "x\n" none.
    if (!*message || message[strlen(message) - 1] != '\n')
        fputc('\n', stderr);
    fflush(stderr);
}

// Every log line carries the pid: asked of the kernel once per process, not once per line. A
// forked child forgets the parent's.
static std::atomic<int> known_pid{0};

// Runs in the child after fork, so the child's next vlk_getpid asks the kernel instead of
// reporting the parent's pid.
static void forget_pid() { known_pid.store(0, std::memory_order_relaxed); }

int vlk_getpid(void)
{
    // Relaxed order suffices: the value is a lone int, and two threads racing here both store the
    // same pid.
    int pid = known_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // A static local is set once per process, so the handler is registered once; a forked
        // child inherits the registration and the already-set static.
        static const int hooked = pthread_atfork(nullptr, nullptr, forget_pid);
        (void)hooked;
        pid = (int)getpid();
        known_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

const char *const vlk_dtformat = "%Y-%m-%d %H:%M:%S";

void util_expand_args(int *argc, char ***argv)
{
    vlk::note_call("util_expand_args");
    (void)argc;
    (void)argv;
}

int vlk_strcmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

int vlk_strncmp(const char *a, const char *b, size_t n)
{
    return strncmp(a, b, n);
}

char *vlk_strncpy(char *dst, const char *src, size_t n)
{
    // With n of 0 there is no room even for the terminator, so dst is left untouched.
    if (n == 0)
        return dst;
    // At most n - 1 bytes are copied and the result is always terminated, with no zero padding: n
    // = 4 and "abcdef" give "abc".
    size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

const char *vlk_path(const char *path)
{
    // The mutex guards the map across threads.
    static std::mutex m;
    static std::map<std::string, std::string> paths;
    std::lock_guard<std::mutex> g(m);
    // Kept per root and path, so every pointer handed out stays valid for the process's life.
    const char *root = getenv("VLK_ROOT");
    // VLK_ROOT is joined by plain concatenation, with no separator added: "/r" and "/etc/x" give
    // "/r/etc/x". An unset or empty root gives the path as is.
    std::string full = root && *root ? std::string(root) + path : std::string(path);
    // emplace leaves an existing entry alone, so the same full path always yields the same
    // pointer, and std::map nodes do not move when others are inserted.
    auto it = paths.emplace(full, full).first;
    return it->second.c_str();
}
