// Running a check in a forked child, for the native tests of fork handling.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarn::testing {

// Runs `child` in a forked child; true when it returned true within 30 seconds (a child that
// hangs is killed, so a hang fails the test instead of stopping the run). The limit is far above
// what a child takes: under the sanitizers on a loaded machine, a child starting threads took over
// five seconds.
template <class F>
bool in_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = 0;
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

}  // namespace tarn::testing
