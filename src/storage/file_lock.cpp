#include "storage/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "binding/poison_mutex.hpp"
#include "storage/io_error.hpp"

namespace tarn {
namespace {

// Published containers waiting for their store, by final path.
struct Held {
  PoisonMutex mutex{LockRank::ContainerLocks, "published container lock mutex"};
  std::map<std::string, FileLock> by_path;
};

Held& held() {
  static auto* h = new Held();  // used until the process ends
  return *h;
}

}  // namespace

FileLock FileLock::share(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_os_error(errno);
  return FileLock(copy);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

int create_locked_file(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw_os_error(errno, path);
    // A cleaner that has it keeps it only to remove the file. One in this process cannot have
    // taken it in between while we hold the interpreter lock (it needs that lock between opening
    // and locking), so waiting for it never waits for ourselves.
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return fd;
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw_os_error(err, path);
    }
    // A cleaner that took the lock first removed the file before letting go: the name is free
    // again, for a file of our own.
    struct stat mine {};
    struct stat named {};
    const bool gone = ::stat(path.c_str(), &named) != 0 ? errno == ENOENT
                                                         : ::fstat(fd, &mine) == 0 && (mine.st_dev != named.st_dev ||
                                                                                      mine.st_ino != named.st_ino);
    if (!gone) return fd;
    ::close(fd);
  }
}

void hold_until_stored(const std::string& final_path, FileLock lock) {
  auto guard = held().mutex.lock();
  held().by_path[final_path] = std::move(lock);
}

FileLock hold_again(const std::string& final_path) noexcept {
  try {
    auto guard = held().mutex.lock();
    auto it = held().by_path.find(final_path);
    return it == held().by_path.end() ? FileLock() : it->second.copy();
  } catch (...) {
    return FileLock();
  }
}

void stored(const std::string& final_path) noexcept {
  try {
    std::map<std::string, FileLock>::node_type released;  // let go once the mutex is
    {
      auto guard = held().mutex.lock();
      released = held().by_path.extract(final_path);
    }
  } catch (...) {
    // A poisoned mutex: the file stays in use until the process ends.
  }
}

}  // namespace tarn
