/*
 * Spawns a program with posix_spawn, feeds it standard input and collects its standard output and
 * error, either through pipes or through a pseudo-terminal. run makes the descriptors first, maps
 * them onto 0, 1 and 2 in the child, and closes the parent's copies of the child's ends. It then
 * polls until both outputs end and the input is written, and only then reaps the child. base_env
 * builds the environment that tests start from.
 */
#include "kit/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qm::kit {

namespace {

// A pseudo-terminal; the output passes unchanged, as the program wrote it.
void open_terminal(int& master, int& slave) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  // Close-on-exec keeps the terminal's ends out of other children spawned at the same time; dup2
  // clears the flag on the child's copies.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios mode{};
  tcgetattr(slave, &mode);
  // With OPOST cleared the line discipline does not turn "\n" into "\r\n", so tests compare output
  // byte for byte.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &mode);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
  int terminal[2] = {-1, -1};  // master, slave
  if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  // When both flags are set, stdout and stderr share one terminal.
  if (options.stdout_on_terminal || options.stderr_on_terminal) open_terminal(terminal[0], terminal[1]);
  if (!options.stdout_on_terminal && pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (!options.stderr_on_terminal && pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (options.stdout_reader_gone && out[0] >= 0) {
    close(out[0]);
    out[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, options.stdout_on_terminal ? terminal[1] : out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, options.stderr_on_terminal ? terminal[1] : err[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());

  std::vector<std::string> env_strings;
  // Only options.env reaches the child; nothing of the parent's environment is inherited.
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char*, so the arguments are copied; these vectors must outlive the
  // call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // A signal the test process ignores stays ignored across exec, so SIGPIPE is reset to default in
  // the child.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a path. On failure it returns the error
  // number rather than setting errno.
  int rc = posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends, or its own open write ends would keep the reads from
  // ever seeing the end.
  close(in[0]);
  for (int fd : {out[1], err[1], terminal[1]})
    if (fd >= 0) close(fd);
  // What the child's standard output and error are read from.
  const int out_fd = options.stdout_on_terminal ? terminal[0] : out[0];
  // With both streams on one terminal, only the stdout side reads it and err_fd is -1, so all
  // output lands in result.out.
  const int err_fd = options.stderr_on_terminal ? (options.stdout_on_terminal ? -1 : terminal[0]) : err[0];
  if (rc != 0) {
    close(in[1]);
    for (int fd : {out_fd, err_fd})
      if (fd >= 0) close(fd);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  RunResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  // Empty input is closed at once, so the child sees end of file. Otherwise the fd is
  // non-blocking, so a full pipe cannot stall the loop while the child's output waits to be
  // drained.
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = out_fd >= 0, err_open = err_fd >= 0;
  char buf[65536];
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (out_open) { io = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_open) { ie = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { ii = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    // The timeout is -1, so a child that keeps its outputs open blocks the run indefinitely; any
    // poll error other than EINTR leaves the loop.
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A terminal whose last other end has closed reads as an error (EIO), not as the end.
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // POLLHUP and POLLERR also lead to a read, so the end is noticed; a read interrupted by
      // EINTR keeps the stream open.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0)
        into.append(buf, static_cast<std::size_t>(r));
      else if (r == 0 || errno != EINTR)
        open = false;
    };
    drain(io, out_fd, result.out, out_open);
    drain(ie, err_fd, result.err, err_open);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A hard write error, such as the child having closed its input, gives up the rest of the
      // input.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_data.size();
      if (written >= options.stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  for (int fd : {out_fd, err_fd})
    if (fd >= 0) close(fd);
  int status = 0;
  // Retries while waitpid is interrupted.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as 128 plus its number, as shells do; a child killed by SIGPIPE
  // gives 141 on Linux.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::map<std::string, std::string> base_env(const std::string& home) {
  std::map<std::string, std::string> env;
  // PATH is the only variable taken from the parent; the rest are set here, and TZ=UTC fixes the
  // zone.
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  env["HOME"] = home;
  env["TZ"] = "UTC";
  // Every service a run may ask points at a closed loopback port, so no test reaches out.
  for (const char* name : {"QUILLIMARE_LITELLM_URL", "QUILLIMARE_MODELS_DEV_URL", "QUILLIMARE_ANTHROPIC_API_URL",
                           "QUILLIMARE_CLAUDE_PLATFORM_URL", "QUILLIMARE_CHATGPT_URL", "QUILLIMARE_CURSOR_API_URL"})
    env[name] = "http://127.0.0.1:9";
  // Sanitizer settings must reach the child when the suite runs under them.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

}  // namespace qm::kit
