// Whether this system wipes a MADV_WIPEONFORK page in a child made without
// fork handlers (_Fork, clone). The module tells such a child from its
// parent by that page; an emulator may accept the advice and do nothing
// (qemu-user does), and there such a child cannot be told from its parent.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

inline bool wiped_in_a_child_without_handlers() {
  long size = sysconf(_SC_PAGESIZE);
  void *page =
      mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  bool wiped = false;
  if (madvise(page, (size_t)size, MADV_WIPEONFORK) == 0) {
    *(volatile int *)page = 1;
    pid_t child = _Fork();
    if (child == 0) _exit(*(volatile int *)page == 0 ? 0 : 1);
    int status = 0;
    wiped = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
  }
  munmap(page, (size_t)size);
  return wiped;
}

#define VORN_NOT_WIPED_NOTE                                                                        \
  "a page marked MADV_WIPEONFORK is not wiped in a child here (an emulator that ignores the "      \
  "advice), so a child made without fork handlers is not told from its parent"
