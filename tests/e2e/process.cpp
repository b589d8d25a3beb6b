/*
 * Runs child processes for the end-to-end tests. spawn forks a child in its own process group,
 * with stdout and stderr going to files and stdin from /dev/null. run waits for such a child
 * within a deadline and collects its exit status and output, and run_on_terminal does the same on
 * a pseudo-terminal of a given width. Daemon keeps a long-running child whose output file wait_for
 * polls. decode turns a wait status into the exit code that run and run_on_terminal report.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/file_util.h"

namespace wuxo_e2e {

// The parent gets the child's pid back; the child never returns from here, since it either execs
// or exits with 127.
static pid_t spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                   const std::string &out, const std::string &err)
{
    // The output files exist, empty, before the child runs, so nobody reads an older run's output.
    vlk::sim::write_file_atomic(out, "");
    vlk::sim::write_file_atomic(err, "");
    pid_t pid = fork();
    if (pid != 0) {
        setpgid(pid, pid);  // set on both sides: a kill right after the fork reaches the child
        return pid;
    }
    setpgid(0, 0);
    // An empty value unsets the variable, so a caller can remove an inherited setting by mapping
    // it to "".
    for (const auto &[k, v] : env) {
        if (v.empty())
            unsetenv(k.c_str());
        else
            setenv(k.c_str(), v.c_str(), 1);
    }
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(in, 0);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the binary; 127 is the status a
    // shell gives when a command cannot be run.
    execv(args[0], args.data());
    _exit(127);
}

// A death by signal maps to 128 plus the signal, so SIGKILL (9) gives 137; any other status gives
// -1.
static int decode(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

Result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
           std::chrono::seconds timeout)
{
    char tmpl[] = "/tmp/wuxo-run-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = spawn(argv, env, out, err);
    Result r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        // Polls every 5 ms instead of blocking, so the deadline can be checked between polls.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // A negative pid kills the whole process group, including any processes the child
            // started.
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << argv[0] << " did not end in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = decode(st);
    r.out = vlk::sim::read_file_if_exists(out);
    r.err = vlk::sim::read_file_if_exists(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir.c_str());
    return r;
}

Result run_on_terminal(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                       unsigned short columns, std::chrono::seconds timeout)
{
    struct winsize ws = {};
    ws.ws_row = 50;
    ws.ws_col = columns;
    int master = -1;
    // The child gets a terminal 50 rows high and columns wide, so the tool under test sees a tty
    // of that width.
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    Result r;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return r;
    }
    if (pid == 0) {
        unsetenv("COLUMNS");  // the terminal's own width, as a login shell's would be
        for (const auto &[k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Read until the terminal closes (EIO once the child is gone), or the time is up.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << argv[0] << " did not end in time";
            break;
        }
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        // This is 0 at end of file, or -1 with EIO once the child has closed its side of the
        // terminal.
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = decode(st);
    // The terminal turns each "\n" into "\r\n"; dropping a '\r' only when a '\n' follows gives
    // back the program's own lines and keeps any lone '\r'.
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            r.out += text[i];
    return r;
}

Daemon::Daemon(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               const std::string &out_path)
    : out_path_(out_path), err_path_(out_path + ".err")
{
    pid_ = spawn(argv, env, out_path_, err_path_);
}

Daemon::~Daemon() { kill_now(); }

void Daemon::kill_now()
{
    if (pid_ > 0) {
        // The group is killed for anything the daemon started, then the pid itself, and the child
        // is reaped so no zombie is left.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

void Daemon::pause()
{
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void Daemon::resume()
{
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

// A child that has already ended is reaped by this call and reported as not running.
bool Daemon::running()
{
    if (pid_ <= 0)
        return false;
    int st;
    return waitpid(pid_, &st, WNOHANG) == 0;
}

std::string Daemon::out() const { return vlk::sim::read_file_if_exists(out_path_); }
std::string Daemon::err() const { return vlk::sim::read_file_if_exists(err_path_); }

// Rereads the whole output file every 50 ms; a last check after the deadline still counts a
// predicate that became true at the very end.
bool Daemon::wait_for(const std::function<bool(const std::string &)> &pred, std::chrono::seconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred(out()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred(out());
}

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    // The search moves past each match, so overlapping matches are not counted: "aaa" holds "aa"
    // once.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        n++;
    return n;
}

std::string wuxo_bin() { return WUXO_BIN; }
std::string vlk_sim_bin() { return VLK_SIM_BIN; }

std::string sim(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {vlk_sim_bin(), "-d", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = run(argv);
    // A non-zero status records a test failure but does not stop the test, and the output is still
    // returned.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

}  // namespace wuxo_e2e
