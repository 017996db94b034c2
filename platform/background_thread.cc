#include "platform/background_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace kelp_platform {

bool make_background_thread() {
  const sched_param param{};  // SCHED_BATCH takes priority 0
  if (::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param) != 0) return false;
  // On Linux the nice value of PRIO_PROCESS with a thread id is that thread's alone. A thread
  // already nicer than that stays as it is.
  constexpr int kNice = 10;
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return false;
  return now >= kNice || ::setpriority(PRIO_PROCESS, tid, kNice) == 0;
}

}  // namespace kelp_platform
