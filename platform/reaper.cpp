// The one background reaper: children handed over by reap_in_background are ended (by their steps)
// and reaped by one thread, each waited for through its pidfd, side by side.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/pidfd.h"
#include "platform/process.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

// How often a child without a pidfd (a kernel without them) is looked at.
constexpr int kLookEveryMs = 20;

struct Child {
  pid_t pid;
  UniqueFd pidfd;                  // readable once the child has ended; none without pidfds
  std::vector<EndingStep> steps;
  std::size_t next = 0;            // the step still to come
  Clock::time_point next_at;       // when it comes
};

Child make_child(pid_t pid, std::vector<EndingStep> steps) {
  Child c{pid, UniqueFd(open_pidfd(pid)), std::move(steps)};
  if (!c.steps.empty()) c.next_at = Clock::now() + c.steps[0].after;
  return c;
}

// True once the child is no longer ours to wait for: reaped now, or already (by the system, with
// SIGCHLD ignored, or through some error).
bool reap_if_ended(pid_t pid) {
  while (true) {
    int raw = 0;
    const pid_t w = ::waitpid(pid, &raw, WNOHANG);
    if (w == 0) return false;
    if (w < 0 && errno == EINTR) continue;
    return true;
  }
}

// Sends the steps that are due to a child that still lives (its pid is ours: nothing reaps it but
// us); answers true when the child has been reaped.
bool serve(Child& c, Clock::time_point now) {
  if (reap_if_ended(c.pid)) return true;
  while (c.next < c.steps.size() && now >= c.next_at) {
    const EndingStep& step = c.steps[c.next];
    if (step.to_group) {
      ::kill(-c.pid, step.signal);
    } else if (!c.pidfd || signal_pidfd(c.pidfd.get(), step.signal) == ENOSYS) {
      ::kill(c.pid, step.signal);
    }
    if (++c.next < c.steps.size()) c.next_at = now + c.steps[c.next].after;
  }
  return false;
}

// Serves children until none is left (wake < 0) or forever, taking new ones from `take`.
template <class Take>
void run(std::vector<Child>& children, int wake, Take take) {
  std::vector<pollfd> fds;
  while (true) {
    take(children);
    const auto now = Clock::now();
    std::erase_if(children, [&](Child& c) { return serve(c, now); });
    if (children.empty() && wake < 0) return;

    fds.clear();
    if (wake >= 0) fds.push_back({wake, POLLIN, 0});
    int wait_ms = -1;
    for (const Child& c : children) {
      if (c.pidfd) {
        fds.push_back({c.pidfd.get(), POLLIN, 0});
      } else {
        wait_ms = wait_ms < 0 ? kLookEveryMs : std::min(wait_ms, kLookEveryMs);
      }
      if (c.next < c.steps.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.next_at - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      // Nothing to wait on (ENOMEM): look again shortly.
      ::poll(nullptr, 0, kLookEveryMs);
    }
    if (wake >= 0 && !fds.empty() && fds[0].revents) {
      char buf[64];
      while (::read(wake, buf, sizeof buf) > 0) {
      }
    }
  }
}

// The reaper thread's inbox. Created once per process (a forked copy makes its own: the thread
// does not follow a fork) and never destroyed, so the thread may outlive static destruction.
class Reaper {
 public:
  // The reaper of this process, or none when its thread cannot start.
  static Reaper* get() {
    static std::mutex made;
    static Reaper* current = nullptr;
    std::lock_guard lock(made);
    if (current && current->owner_ == ::getpid()) return current;
    auto* fresh = new Reaper;
    if (!fresh->start()) {
      delete fresh;
      return nullptr;
    }
    current = fresh;  // one made before a fork is left behind: its thread is not in this copy
    return current;
  }

  void add(Child child) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(child));
    }
    const char one = 1;
    while (::write(wake_write_.get(), &one, 1) < 0 && errno == EINTR) {
    }  // EAGAIN: the pipe is full, so a wake-up is pending anyway
  }

 private:
  bool start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    try {
      std::thread([this] {
        std::vector<Child> children;
        run(children, wake_read_.get(), [this](std::vector<Child>& into) {
          std::lock_guard lock(mutex_);
          for (Child& c : inbox_) into.push_back(std::move(c));
          inbox_.clear();
        });
      }).detach();
    } catch (...) {
      return false;
    }
    return true;
  }

  pid_t owner_ = ::getpid();
  UniqueFd wake_read_, wake_write_;
  std::mutex mutex_;
  std::vector<Child> inbox_;
};

}  // namespace

void reap_in_background(pid_t pid, std::vector<EndingStep> steps) {
  Child child = make_child(pid, std::move(steps));
  if (Reaper* reaper = Reaper::get()) {
    reaper->add(std::move(child));
    return;
  }
  std::vector<Child> alone;
  alone.push_back(std::move(child));
  run(alone, -1, [](std::vector<Child>&) {});
}

}  // namespace vyr
