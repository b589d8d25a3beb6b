// Runs the real binaries for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wuxo_e2e {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs a command to its end (killed after `timeout`), with extra environment.
Result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
           std::chrono::seconds timeout = std::chrono::seconds(30));

// Runs a command on a terminal of `columns` columns (a pseudo-terminal), as an operator would:
// what it wrote there, standard error included, with the terminal's "\r\n" read as "\n".
Result run_on_terminal(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                       unsigned short columns, std::chrono::seconds timeout = std::chrono::seconds(30));

// A daemon running in the background, its output going to files; killed when the object goes.
class Daemon {
public:
    Daemon(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
           const std::string &out_path);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    std::string out() const;
    std::string err() const;
    // Waits until pred(out()) holds; false after the timeout.
    bool wait_for(const std::function<bool(const std::string &)> &pred,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    void kill_now();  // SIGKILL, as an operator's kill -9 or a node crash
    void pause();     // SIGSTOP: a process that stalls, keeping its connections
    void resume();    // SIGCONT
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
};

int count(const std::string &text, const std::string &needle);
std::string wuxo_bin();
std::string vlk_sim_bin();
// vlk-sim against a system directory; fails the test on a non-zero exit.
std::string sim(const std::string &dir, const std::vector<std::string> &args);

}  // namespace wuxo_e2e
