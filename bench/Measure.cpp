// Runs a command as its own process and prints "wall_s user_s sys_s maxrss_kB status" for it.
// The command is forked from this small process, so its peak resident size is its own and not the
// size of whoever started the measurement (a child made with vfork or posix_spawn inherits that).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return 3;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return 3;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(stderr, "measure: %.4f %.4f %.4f %ld %d\n", wall, secs(ru.ru_utime), secs(ru.ru_stime), ru.ru_maxrss, code);
  return code;
}
