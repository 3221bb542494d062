// Running a piece of a test as on a kernel without process descriptors.
#pragma once

namespace vyr::test {

// Makes pidfd_open fail with ENOSYS in the calling thread (and the threads and processes it starts
// from now on) only, as on a kernel without it; for good, so call it on a thread of the test's own.
// Answers whether that took effect.
bool deny_pidfd_open_in_this_thread();

}  // namespace vyr::test
