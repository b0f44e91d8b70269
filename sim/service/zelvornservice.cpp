// Stands for the service program zelvornservice.exe: it runs until the stop
// control (SIGTERM) and then ends with 0.
#include <csignal>
#include <unistd.h>

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}
