#include "core/util/process_id.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace lumra {
namespace {

// The id every kind of fork's child gets, asked for in the child after the
// parent has asked (and kept) its own; the exit status says whether it was
// the child's. The bare system calls run no fork handler.
TEST(ProcessIdTest, EachForkedChildGetsItsOwnId) {
  ASSERT_EQ(current_process_id(), ::getpid());
  const std::pair<std::string, std::function<long()>> forks[] = {
      {"fork", [] { return static_cast<long>(::fork()); }},
      {"fork system call", [] { return ::syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L); }},
  };
  for (const auto& [name, make_child] : forks) {
    const pid_t parent = current_process_id();
    const long pid = make_child();
    if (pid == 0) {
      const pid_t first = current_process_id();
      ::_exit(first == ::getpid() && first != parent && current_process_id() == first ? 0 : 1);
    }
    ASSERT_GT(pid, 0) << name;
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid) << name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    EXPECT_EQ(current_process_id(), parent) << name;
  }
}

}  // namespace
}  // namespace lumra
